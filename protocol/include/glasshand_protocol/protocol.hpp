// Everything of the shared protocol library.
#pragma once

#include "glasshand_protocol/automation.hpp"
#include "glasshand_protocol/json.hpp"
#include "glasshand_protocol/request.hpp"
#include "glasshand_protocol/response.hpp"
#include "glasshand_protocol/result.hpp"
