#include "store/store.h"

#include <cmath>

#include "store/postgres/pg_store.h"
#include "store/sqlite/sqlite_store.h"

namespace tovrel::server {

const char* retainedName(Retained kind) {
    switch (kind) {
        case Retained::logs:
            return "logs";
        case Retained::links:
            return "links";
        case Retained::sessions:
            return "sessions";
        case Retained::audit:
            return "audit";
    }
    return "";
}

bool isPostgresLocation(const std::string& location) {
    return location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0;
}

std::string displayLocation(const std::string& location) {
    if (!isPostgresLocation(location)) {
        return location;
    }
    // postgresql://user:password@host/db?password=... → postgresql://user@host/db
    std::string shown = location.substr(0, location.find('?'));
    const auto scheme = shown.find("://") + 3;
    const auto at = shown.find('@', scheme);
    const auto colon = shown.find(':', scheme);
    if (at != std::string::npos && colon != std::string::npos && colon < at) {
        shown.erase(colon, at - colon);
    }
    return shown;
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

}  // namespace tovrel::server
