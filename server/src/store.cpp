#include "store.h"

#include <cmath>

#include "pg_store.h"
#include "sqlite_store.h"

namespace tovrel_server {

bool isPostgresLocation(const std::string& location) {
    return location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0;
}

std::string displayLocation(const std::string& location) {
    if (!isPostgresLocation(location)) {
        return location;
    }
    // postgresql://user:password@host/... → postgresql://user@host/...
    const auto scheme = location.find("://") + 3;
    const auto at = location.find('@', scheme);
    const auto colon = location.find(':', scheme);
    if (at == std::string::npos || colon == std::string::npos || colon > at) {
        return location;
    }
    return location.substr(0, colon) + location.substr(at);
}

int64_t utcDayNumber(double seconds) {
    return static_cast<int64_t>(std::floor(seconds / 86400));
}

std::unique_ptr<Store> openStore(const std::string& location, const StoreOptions& options) {
    if (isPostgresLocation(location)) {
        return std::make_unique<PgStore>(location, options);
    }
    return std::make_unique<SqliteStore>(location, options);
}

}  // namespace tovrel_server
