/*
 * Opens shared libraries at run time, looks functions up by name and checks who keeps a library
 * open after a move. A failed open gives an empty optional, and an unknown name gives a null
 * pointer.
 */
#include <gtest/gtest.h>

#include "platform/runtime_library/RuntimeLibrary.hpp"
#include "support/TemporaryDirectory.hpp"

namespace ordax::platform {
namespace {

TEST(RuntimeLibraryTest, FindsTheFunctionsALoadedLibraryHas) {
    std::optional<RuntimeLibrary> library = RuntimeLibrary::open("libm.so.6");
    ASSERT_TRUE(library);
    using Cosine = double (*)(double);
    // The lookup knows nothing of the function's type, so the cast must match the signature of cos
    // exactly.
    const auto cosine = reinterpret_cast<Cosine>(library->symbol("cos"));
    ASSERT_NE(cosine, nullptr);
    EXPECT_EQ(cosine(0.0), 1.0);
    EXPECT_EQ(library->symbol("ordax_no_such_function"), nullptr);
}

TEST(RuntimeLibraryTest, APathWithoutALibraryOpensNothing) {
    test::TemporaryDirectory folder;
    EXPECT_FALSE(RuntimeLibrary::open(folder / "missing.so"));
    // The folder exists but is no library, so existence alone must not be enough.
    EXPECT_FALSE(RuntimeLibrary::open(folder.path()));
}

// A moved-from library must not close what its new owner still uses.
TEST(RuntimeLibraryTest, AMovedLibraryStaysOpenWithItsNewOwner) {
    std::optional<RuntimeLibrary> first = RuntimeLibrary::open("libm.so.6");
    ASSERT_TRUE(first);
    RuntimeLibrary second = std::move(*first);
    first.reset();
    EXPECT_NE(second.symbol("cos"), nullptr);
}

}  // namespace
}  // namespace ordax::platform
