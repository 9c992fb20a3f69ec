// The value-or-error type of the protocol's interfaces: the utility layer's Result under the
// protocol's names.
#pragma once

#include "glasshand_util/result.hpp"

namespace glasshand_protocol {

using glasshand_util::BadResultAccess;
using glasshand_util::Err;
using glasshand_util::err;
using glasshand_util::Ok;
using glasshand_util::ok;
using glasshand_util::Result;
using glasshand_util::Status;

}  // namespace glasshand_protocol
