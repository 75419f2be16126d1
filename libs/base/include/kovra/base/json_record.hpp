#pragma once
// The one mechanism by which every record is read from and written to JSON.
//
// A record describes its members once, in declaration order, as a table of fields; the same table
// drives reading (object or array form), compact writing and building a Value. Include this header
// only from the .cpp files that define records: it is template-heavy. The pieces, one concern each:
//  - json_node.hpp: the document tree that keeps every member, and the parse into it;
//  - json_errors.hpp: paths and the reader's error texts;
//  - json_codec.hpp: the codecs of plain types and containers, and the read/write entry points;
//  - json_fields.hpp: the field table and the readers and writers that walk it;
//  - json_record_codecs.hpp: the codec bases of records and tagged unions.

#include "kovra/base/json_codec.hpp"          // IWYU pragma: export
#include "kovra/base/json_errors.hpp"         // IWYU pragma: export
#include "kovra/base/json_fields.hpp"         // IWYU pragma: export
#include "kovra/base/json_node.hpp"           // IWYU pragma: export
#include "kovra/base/json_record_codecs.hpp"  // IWYU pragma: export
