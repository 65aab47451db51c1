#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "profiling/AtomicFile.hpp"
#include "support/FileText.hpp"
#include "support/TemporaryDirectory.hpp"

namespace ordax {
namespace {

std::ptrdiff_t entriesIn(const std::filesystem::path& folder) {
    return std::distance(std::filesystem::directory_iterator(folder),
                         std::filesystem::directory_iterator());
}

TEST(AtomicFileTest, PiecesArriveInOrderAndReplaceTheFile) {
    test::TemporaryDirectory folder;
    const auto path = folder / "file.txt";
    std::ofstream(path) << "an older and longer content";
    AtomicFile::write(path, [](const AtomicFile::Sink& sink) {
        sink("first,");
        sink("");
        sink("second");
    });
    EXPECT_EQ(test::readFile(path), "first,second");
    EXPECT_EQ(entriesIn(folder.path()), 1) << "no temporary file stays";
}

// A producer that fails half-way must not leave a partial file under the name, nor its
// temporary beside it, and the file it would have replaced stays as it was.
TEST(AtomicFileTest, AProducerThatThrowsLeavesTheOldFileAndNothingElse) {
    test::TemporaryDirectory folder;
    const auto path = folder / "file.txt";
    std::ofstream(path) << "kept";
    EXPECT_THROW(AtomicFile::write(path,
                                   [](const AtomicFile::Sink& sink) {
                                       sink("partial");
                                       throw std::runtime_error("no more rows");
                                   }),
                 std::runtime_error);
    EXPECT_EQ(test::readFile(path), "kept");
    EXPECT_EQ(entriesIn(folder.path()), 1) << "no temporary file stays";
}

}  // namespace
}  // namespace ordax
