// The value-or-error type of the wire protocol's API: the utility layer's.
#pragma once

#include "glasshand_util/result.hpp"
