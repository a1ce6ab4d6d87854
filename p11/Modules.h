// The PKCS#11 modules loaded into the process, for the library's own files.
#pragma once

#include <string>

// Last: its compatible form defines macros named like common words.
#include <p11-kit/pkcs11.h>

namespace orvex::p11 {

// The module's functions, loaded and initialized at the first call for its path
// and kept until the process ends (a module's sessions and login live as long
// as it stays initialized). nullptr with problem set when it cannot be loaded.
CK_FUNCTION_LIST* loadModule(const std::string& path, std::string& problem);

}  // namespace orvex::p11
