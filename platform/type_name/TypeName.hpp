#pragma once

#include <string>
#include <typeinfo>

// The name of a C++ type as its source writes it ("ordax::SimulatedFanController"), for texts
// that name the kind of an object. Every implementation provides it for any type; where the
// compiler's runtime cannot spell it out, the name the runtime keeps.
namespace ordax::platform {

std::string readableTypeName(const std::type_info& type);

}  // namespace ordax::platform
