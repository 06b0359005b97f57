// The module's exceptions on the C++ side; Module.cpp maps them (and the runtime's own) to
// the Python classes kreo.Error, kreo.ModelError and kreo.ReleasedError.
#pragma once

#include <stdexcept>
#include <string>

namespace kreo {
namespace python {

// A failure of the plug-in or the runtime: a chip not presented, a plug-in not loaded, a
// compilation or a run that failed. kreo.Error, a RuntimeError.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A model used after release(). kreo.ReleasedError, a kreo.Error.
class ReleasedError : public Error {
 public:
  using Error::Error;
};

}  // namespace python
}  // namespace kreo
