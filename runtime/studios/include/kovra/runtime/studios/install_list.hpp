#pragma once
// The desktop's list of installed Studios (`studio.list`): each install's desktop view with what
// the list shows beside it (has settings, trusted for its digest, folders asked for, how it is
// shown, the project of its draft), and the developer-mode flag. One read job, so the list comes
// from one state; one unreadable install fails the whole list.

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"
#include "kovra/runtime/studios/install_registry.hpp"

namespace kovra::runtime::studios {

// The desktop view, then settings, trusted, folders, desktop, draft.
Result<json::Value> install_list_item(sqlite::Database& db, const InstalledStudio& install);

// {items, developer_mode}.
Result<json::Value> install_list(sqlite::Database& db);

}  // namespace kovra::runtime::studios
