#pragma once

#include <string>

#include "db/database_face.h"

namespace dev::db {

// Throws DatabaseError with the comment; the one place the commit checks of
// the stores throw from.
[[noreturn]] void refuseBatch(const std::string& comment);

// The batch a store's commit was handed, as that store's own kind. A null
// batch throws "Cannot commit null batch"; one made by another kind of store
// throws "Invalid batch type passed to <store>::commit".
template <typename Batch>
Batch& batchOfKind(WriteBatchFace* batch, const char* store) {
    if (batch == nullptr) refuseBatch("Cannot commit null batch");
    auto* own = dynamic_cast<Batch*>(batch);
    if (own == nullptr)
        refuseBatch(std::string("Invalid batch type passed to ") + store + "::commit");
    return *own;
}

}  // namespace dev::db
