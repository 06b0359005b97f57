// Check-failure lines of the translator, the checks and the lowerings:
//   "<source path>::<line> -- <text>"
// and for a failed comparison
//   "<source path>::<line> -- failed <lhs> <op> <rhs> (<lhs value> <op> <rhs value>): <reason>".
// A file defines KREO_SOURCE (its path without extension, "ml/tessel/kreo/src/OsprinModel")
// before it uses these. Nothing is formatted unless the severity is enabled.
#pragma once

#include <android-base/logging.h>

#define KREO_LOG_AT(severity) LOG(severity) << KREO_SOURCE << "::" << __LINE__ << " -- "

// The operands are evaluated again for the message; use side-effect-free expressions.
#define KREO_LOG_FAILED(severity, lhs, op, rhs) \
  KREO_LOG_AT(severity) << "failed " #lhs " " #op " " #rhs " (" << (lhs) << " " #op " " << (rhs) << "): "
