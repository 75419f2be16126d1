#pragma once
// Field tables of the records in permissions.hpp. Template-heavy: include from .cpp files only.

#include "kovra/runtime/protocol/permissions.hpp"
#include "kovra/tools_common/permissions_codecs.hpp"
