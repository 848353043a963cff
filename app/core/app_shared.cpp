/*
 * Creates the two lock-guarded records on the heap, naming both locks and giving them their
 * lock-order ranks.
 */
#include "app/core/app_shared.hpp"

#include <utility>

namespace vorlen::app {

SharedState make_app_shared() {
    return std::make_shared<Guarded<AppShared>>("app shared", LockRank::outside);
}

SharedRecords make_shared_records(RecordsStore store) {
    return std::make_shared<Guarded<RecordsStore>>("records", LockRank::records, std::move(store));
}

}  // namespace vorlen::app
