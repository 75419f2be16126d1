#pragma once
// Where the runtime runs the SQL a Studio wrote (store_sql.hpp): in the sandboxed child the kernel
// bounds, or, for the tests of the library and of the runtime's callers, in this process.

namespace kovra::runtime::studios {

enum class StoreSqlRoad { sandboxed_child, this_process };

}  // namespace kovra::runtime::studios
