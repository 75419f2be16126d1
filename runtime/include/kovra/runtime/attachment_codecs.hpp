#pragma once
// Field table of Attachment, shared by the stored records that hold one and by the task grant of
// the desktop protocol. Template-heavy: include from .cpp files only.

#include "kovra/runtime/import_records.hpp"
#include "kovra/tools_common/permissions_codecs.hpp"
