// What an operator relies on: the database locked by someone else, the admin listener (probes,
// metrics, the admin API and its token), live catalogue changes, session lifetimes and limits, gzip.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "support/wait_until.h"
#include "test_support.h"

namespace tovrel::server::test {
namespace {

using tovrel::test::waitUntil;

constexpr const char* kToken = "0123456789abcdef-admin";
constexpr double kOldTownLat = 48.137154;
constexpr double kOldTownLon = 11.5754;

ServerFixture::Options withAdmin(std::function<void(ServerOptions&)> more = {}) {
    ServerFixture::Options options;
    options.configure = [more = std::move(more)](ServerOptions& o) {
        o.adminAddress = "127.0.0.1";
        o.adminToken = kToken;
        if (more) {
            more(o);
        }
    };
    return options;
}

std::vector<int64_t> placeIds(const HttpResult& r) {
    std::vector<int64_t> ids;
    const json answer = r.parsed();
    for (const json& record : answer["places"]) {
        ids.push_back(std::stoll(record["placeId"].get<std::string>()));
    }
    return ids;
}

bool contains(const std::vector<int64_t>& ids, int64_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

/// An SQLite connection of another process's kind that holds the database's write lock.
class WriteLock {
  public:
    explicit WriteLock(const std::string& path) {
        sqlite3_open(path.c_str(), &db_);
        held_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~WriteLock() {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
    }
    bool held() const { return held_; }

  private:
    sqlite3* db_ = nullptr;
    bool held_ = false;
};

// Updates of the catalogue in memory that read all of it: the start, and what could not be applied in
// place.
int fullReads(HttpClient& admin) {
    const std::string body = admin.get("/metrics").body;
    const std::string name = "\ntovrel_catalog_full_reads ";
    const std::size_t at = body.find(name);
    return at == std::string::npos ? -1 : std::stoi(body.substr(at + name.size()));
}

class Admin : public StoreTest {
  protected:
    ServerFixture fixture{fixtureOptions(withAdmin())};
    HttpClient admin{fixture.adminPort()};

    HttpResult call(const std::string& method, const std::string& path, const std::string& body = {}) {
        return admin.request(method, path, body, {std::string("Authorization: Bearer ") + kToken});
    }
};

TEST(BusyDatabase, WritesAreRefusedWithRetryAfterWhileReadsOfMemoryGoOn) {
    ServerFixture fixture;
    const std::string key = fixture.startSession("READER");
    ASSERT_EQ(fixture.places(key, kOldTownLat, kOldTownLon).status, 200);
    {
        WriteLock lock(fixture.dbPath());
        ASSERT_TRUE(lock.held());
        // Each of these would wait for the lock if it touched the database; they answer while it is held.
        for (int i = 0; i < 20; ++i) {
            const HttpResult places = fixture.places(key, kOldTownLat, kOldTownLon);
            ASSERT_EQ(places.status, 200) << places.body;
        }
        const HttpResult write = fixture.client().post(
            "/v1/devicetag/update", json{{"sessionKey", key}, {"tag", "t"}, {"tagValue", "v"}});
        EXPECT_EQ(write.status, 503) << write.body;
        EXPECT_EQ(write.header("retry-after"), "1");
        EXPECT_NE(write.body.find("busy"), std::string::npos);
        const HttpResult session =
            fixture.client().post("/v1/session", json{{"deviceId", "NEW"}, {"sdkkey", "test-key"}});
        EXPECT_EQ(session.status, 503) << session.body;
    }
    // Nothing was half-done: the same write succeeds once the lock is gone.
    EXPECT_EQ(fixture.client()
                  .post("/v1/devicetag/update", json{{"sessionKey", key}, {"tag", "t"}, {"tagValue", "v"}})
                  .status,
              200);
    EXPECT_EQ(queryRows(fixture.dbPath(), "SELECT count(*) FROM device_tags"), std::vector<std::string>{"1"});
}

TEST(BusyDatabase, WritesQueuedBehindABusyOneAreRefusedTogether) {
    ServerFixture fixture;
    const std::string key = fixture.startSession("QUEUED");
    WriteLock lock(fixture.dbPath());
    ASSERT_TRUE(lock.held());
    constexpr int kWriters = 40;
    std::vector<std::future<std::pair<long, double>>> answers;
    for (int i = 0; i < kWriters; ++i) {
        answers.push_back(std::async(std::launch::async, [&, i] {
            HttpClient client(fixture.port());
            const auto started = std::chrono::steady_clock::now();
            const HttpResult r =
                client.post("/v1/devicetag/update",
                            json{{"sessionKey", key}, {"tag", "t" + std::to_string(i)}, {"tagValue", "v"}});
            return std::pair(
                r.status, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        }));
    }
    double slowest = 0;
    for (auto& answer : answers) {
        const auto [status, seconds] = answer.get();
        EXPECT_EQ(status, 503);
        slowest = std::max(slowest, seconds);
    }
    // Each waiting its own busy timeout (250 ms) would take ten seconds for the last one; a sanitizer's
    // build is given room.
    EXPECT_LT(slowest, 5.0) << "the last of " << kWriters << " writes waited " << slowest << " s";
}

TEST(BusyDatabase, StopAnswersRequestsStillWaitingForTheDatabase) {
    ServerFixture fixture;
    const std::string key = fixture.startSession("WAITER");
    auto lock = std::make_unique<WriteLock>(fixture.dbPath());
    auto pending = std::async(std::launch::async, [&] {
        HttpClient client(fixture.port());
        return client.post("/v1/deviceevent/clear", json{{"sessionKey", key}});
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    lock.reset();
    fixture.server().stop();
    const HttpResult answer = pending.get();
    EXPECT_TRUE(answer.status == 200 || answer.status == 503) << answer.status << " " << answer.body;
}

TEST_P(Admin, ProbesAndMetricsAnswerWithoutAToken) {
    EXPECT_EQ(admin.get("/healthz").status, 200);
    const HttpResult ready = admin.get("/readyz");
    EXPECT_EQ(ready.status, 200) << ready.body;
    EXPECT_EQ(ready.parsed()["places"], 4);

    const std::string key = fixture.startSession("METRICS");
    fixture.places(key, kOldTownLat, kOldTownLon);
    fixture.client().post("/v1/session", json{{"deviceId", "X"}, {"sdkkey", "wrong"}});
    const HttpResult metrics = admin.get("/metrics");
    ASSERT_EQ(metrics.status, 200);
    EXPECT_EQ(metrics.contentType.rfind("text/plain; version=0.0.4", 0), 0u) << metrics.contentType;
    for (const char* expected : {"tovrel_requests_total{code=\"200\",route=\"/v2/place\"} 1",
                                 "tovrel_requests_total{code=\"401\",route=\"/v1/session\"} 1",
                                 "tovrel_request_duration_seconds_bucket{route=\"/v2/place\",le=\"+Inf\"} 1",
                                 "tovrel_places_indexed 4", "tovrel_sessions_cached 1",
                                 "tovrel_open_connections 1", "tovrel_connections_refused_total 0"}) {
        EXPECT_NE(metrics.body.find(expected), std::string::npos) << expected << "\n" << metrics.body;
    }
}

TEST_P(Admin, TheApiWantsTheTokenAndOnlyOnTheAdminListener) {
    EXPECT_EQ(admin.get("/admin/v1/apps").status, 401);
    const HttpResult wrong =
        admin.request("GET", "/admin/v1/apps", {}, {"Authorization: Bearer 0123456789abcdef-wrong"});
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(wrong.header("www-authenticate"), "Bearer");
    EXPECT_EQ(
        admin.request("GET", "/admin/v1/apps", {}, {std::string("Authorization: Basic ") + kToken}).status,
        401);
    EXPECT_EQ(fixture.client()
                  .request("GET", "/admin/v1/apps", {}, {std::string("Authorization: Bearer ") + kToken})
                  .status,
              404);
    const HttpResult apps = call("GET", "/admin/v1/apps");
    ASSERT_EQ(apps.status, 200) << apps.body;
    EXPECT_EQ(apps.parsed()["apps"][0]["key"], "test-key");

    ServerFixture withoutToken(withAdmin([](ServerOptions& o) { o.adminToken.clear(); }));
    HttpClient other(withoutToken.adminPort());
    EXPECT_EQ(
        other.request("GET", "/admin/v1/apps", {}, {std::string("Authorization: Bearer ") + kToken}).status,
        403);
    EXPECT_EQ(other.get("/healthz").status, 200);
}

TEST_P(Admin, PlaceChangesAreServedWithoutAReload) {
    const std::string key = fixture.startSession("LIVE");
    ASSERT_FALSE(contains(placeIds(fixture.places(key, kOldTownLat, kOldTownLon)), 77));
    const json feature = placeFeature(77, 771, kOldTownLat, kOldTownLon, "Open");
    const HttpResult added = call("POST", "/admin/v1/places", feature.dump());
    ASSERT_EQ(added.status, 200) << added.body;
    EXPECT_TRUE(contains(placeIds(fixture.places(key, kOldTownLat, kOldTownLon)), 77));

    EXPECT_EQ(call("POST", "/admin/v1/places/77/disable").status, 200);
    EXPECT_FALSE(contains(placeIds(fixture.places(key, kOldTownLat, kOldTownLon)), 77));
    EXPECT_EQ(call("POST", "/admin/v1/places/77/enable").status, 200);
    EXPECT_TRUE(contains(placeIds(fixture.places(key, kOldTownLat, kOldTownLon)), 77));
    // Moved away and back, with another offer.
    ASSERT_EQ(
        call("POST", "/admin/v1/places", placeFeature(77, 771, kOldTownLat + 1, kOldTownLon, "Open").dump())
            .status,
        200);
    EXPECT_FALSE(contains(placeIds(fixture.places(key, kOldTownLat, kOldTownLon)), 77));
    ASSERT_EQ(call("POST", "/admin/v1/places", placeFeature(77, 772, kOldTownLat, kOldTownLon, "Open").dump())
                  .status,
              200);
    EXPECT_TRUE(record(fixture.places(key, kOldTownLat, kOldTownLon).parsed(), "771", "77").is_null());
    ASSERT_FALSE(record(fixture.places(key, kOldTownLat, kOldTownLon).parsed(), "772", "77").is_null());
    ASSERT_EQ(call("POST", "/admin/v1/places", placeFeature(77, 771, kOldTownLat, kOldTownLon, "Open").dump())
                  .status,
              200);

    EXPECT_EQ(call("POST", "/admin/v1/offers/771/disable").status, 200);
    EXPECT_FALSE(contains(placeIds(fixture.places(key, kOldTownLat, kOldTownLon)), 77));
    EXPECT_EQ(call("POST", "/admin/v1/offers/771/enable").status, 200);

    EXPECT_EQ(call("POST", "/admin/v1/campaigns/Open/disable").status, 200);
    EXPECT_FALSE(contains(placeIds(fixture.places(key, kOldTownLat, kOldTownLon)), 77));
    EXPECT_EQ(call("DELETE", "/admin/v1/campaigns/Open").status, 409);
    EXPECT_EQ(call("POST", "/admin/v1/campaigns/Open/enable").status, 200);

    const HttpResult listed = call("GET", "/admin/v1/places?after=76&limit=1");
    ASSERT_EQ(listed.status, 200) << listed.body;
    EXPECT_EQ(listed.parsed()["places"][0]["placeId"], 77);
    EXPECT_EQ(listed.parsed()["places"][0]["offers"], json::array({771}));
    // A box around the old town holds place 77; one beside it, or across the antimeridian, does not.
    const auto inBox = [&](const std::string& box) {
        std::vector<int64_t> ids;
        const json page = call("GET", "/admin/v1/places?limit=1000&bbox=" + box).parsed();
        for (const json& place : page["places"]) {
            ids.push_back(place["placeId"].get<int64_t>());
        }
        return ids;
    };
    EXPECT_TRUE(contains(inBox("11.57,48.13,11.58,48.14"), 77));
    EXPECT_FALSE(contains(inBox("11.58,48.13,11.59,48.14"), 77));
    EXPECT_FALSE(contains(inBox("170,-90,-170,90"), 77));
    EXPECT_TRUE(contains(inBox("11,-90,-170,90"), 77));
    for (const char* bad : {"1,2,3", "1,2,3,4,5", "0,50,1,40", "0,-91,1,0", "a,b,c,d", "0,0,1,nan"}) {
        EXPECT_EQ(call("GET", std::string("/admin/v1/places?bbox=") + bad).status, 400) << bad;
    }
    const json offers = call("GET", "/admin/v1/offers").parsed()["offers"];
    const auto offer =
        std::find_if(offers.begin(), offers.end(), [](const json& o) { return o["eventId"] == 771; });
    ASSERT_NE(offer, offers.end());
    EXPECT_EQ((*offer)["places"], 1);
    EXPECT_TRUE((*offer)["alertText"].is_string());
    EXPECT_TRUE((*offer)["tags"].is_string());

    json flat = placeFeature(78, 781, kOldTownLat, kOldTownLon, "Open");
    flat["properties"]["radius"] = 0;
    const HttpResult refused = call("POST", "/admin/v1/places", flat.dump());
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.parsed()["member"], "/properties/radius") << refused.body;
    const HttpResult badCampaign =
        call("POST", "/admin/v1/campaigns", json{{"name", "Late"}, {"startDate", "tomorrow"}}.dump());
    EXPECT_EQ(badCampaign.status, 400);
    EXPECT_EQ(badCampaign.parsed()["member"], "/startDate") << badCampaign.body;

    EXPECT_EQ(call("DELETE", "/admin/v1/places/77").status, 200);
    EXPECT_FALSE(contains(placeIds(fixture.places(key, kOldTownLat, kOldTownLon)), 77));
    EXPECT_EQ(call("DELETE", "/admin/v1/places/77").status, 404);
    EXPECT_EQ(call("POST", "/admin/v1/places/x/disable").status, 400);
    EXPECT_EQ(call("DELETE", "/admin/v1/offers/772").status, 200);
    EXPECT_EQ(admin.get("/readyz").parsed()["places"], 4);
    // Each change was applied to the catalogue in place: only the start read all of it.
    EXPECT_EQ(fullReads(admin), 1);
}

TEST_P(Admin, ChangesTooLargeToApplyInPlaceReadTheWholeCatalogue) {
    ServerFixture fx(fixtureOptions(withAdmin([](ServerOptions& o) { o.catalogChangesInPlace = 3; })));
    HttpClient client(fx.adminPort());
    const auto post = [&](const std::string& path, const json& body) {
        return client.request("POST", path, body.dump(), {std::string("Authorization: Bearer ") + kToken});
    };
    const std::string key = fx.startSession("LARGE");
    const int before = fullReads(client);
    json features = json::array();
    for (int i = 0; i < 2; ++i) {
        features.push_back(placeFeature(1000 + i, 1000 + i, kOldTownLat, kOldTownLon + 0.001 * i, "Open"));
    }
    // Two places and two offers: more rows than a change applied in place may carry here.
    const HttpResult imported =
        post("/admin/v1/import", json{{"type", "FeatureCollection"},
                                      {"properties", {{"campaigns", {{{"name", "Open"}}}}}},
                                      {"features", features}});
    ASSERT_EQ(imported.status, 200) << imported.body;
    EXPECT_EQ(fullReads(client), before + 1);
    EXPECT_FALSE(record(fx.places(key, kOldTownLat, kOldTownLon).parsed(), "1001", "1001").is_null());

    ASSERT_EQ(post("/admin/v1/places/1001/disable", json::object()).status, 200);
    EXPECT_TRUE(record(fx.places(key, kOldTownLat, kOldTownLon).parsed(), "1001", "1001").is_null());
    EXPECT_EQ(fullReads(client), before + 1);
    // Each place added in place holds a place and an offer beside the shared part; past five times
    // the limit (15) the whole catalogue is read again beside the changes, and nothing is lost on the
    // way.
    for (int i = 2; i < 10; ++i) {
        ASSERT_EQ(post("/admin/v1/places", placeFeature(1000 + i, 1000 + i, kOldTownLat, kOldTownLon, "Open"))
                      .status,
                  200);
    }
    EXPECT_TRUE(waitUntil([&] { return fullReads(client) == before + 2; }, std::chrono::seconds(5)));
    EXPECT_EQ(client.get("/readyz").parsed()["places"], 4 + 9);
    for (int i = 2; i < 10; ++i) {
        EXPECT_FALSE(record(fx.places(key, kOldTownLat, kOldTownLon).parsed(), std::to_string(1000 + i),
                            std::to_string(1000 + i))
                         .is_null());
    }
}

TEST_P(Admin, AppKeysAreAddedDisabledRotatedAndRemoved) {
    const auto start = [this](const std::string& sdkKey) {
        return fixture.client().post("/v1/session", json{{"deviceId", "APPS"}, {"sdkkey", sdkKey}}).status;
    };
    const HttpResult added = call("POST", "/admin/v1/apps", R"({"name": "Kiosk"})");
    ASSERT_EQ(added.status, 201) << added.body;
    const std::string key = added.parsed()["key"];
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(start(key), 200);

    EXPECT_EQ(call("POST", "/admin/v1/apps/" + key + "/disable").status, 200);
    EXPECT_EQ(start(key), 401);
    EXPECT_EQ(call("POST", "/admin/v1/apps/" + key + "/enable").status, 200);

    const HttpResult rotated = call("POST", "/admin/v1/apps/" + key + "/rotate");
    ASSERT_EQ(rotated.status, 200) << rotated.body;
    const std::string fresh = rotated.parsed()["key"];
    EXPECT_EQ(start(fresh), 200);
    EXPECT_EQ(start(key), 401);

    EXPECT_EQ(call("DELETE", "/admin/v1/apps/" + fresh).status, 200);
    EXPECT_EQ(call("DELETE", "/admin/v1/apps/" + fresh).status, 404);
    EXPECT_EQ(call("POST", "/admin/v1/apps", R"({"key": 5})").status, 400);
}

TEST_P(Admin, TwoEditorsOfOnePlaceOrCampaignDoNotOverwriteEachOther) {
    const auto withVersion = [&](const std::string& method, const std::string& path, const std::string& body,
                                 const std::string& version) {
        return admin.request(method, path, body,
                             {std::string("Authorization: Bearer ") + kToken, "If-Match: " + version});
    };
    const HttpResult read = call("GET", "/admin/v1/places/1");
    ASSERT_EQ(read.status, 200) << read.body;
    EXPECT_EQ(read.parsed()["place"]["placeId"], 1);
    EXPECT_EQ(read.parsed()["offers"].size(), 2u);
    const std::string first = read.header("etag");
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(call("GET", "/admin/v1/places/1").header("etag"), first) << "a read changes nothing";

    const std::string moved = placeFeature(1, 11, kOldTownLat + 0.001, kOldTownLon, "Open").dump();
    ASSERT_EQ(withVersion("POST", "/admin/v1/places", moved, first).status, 200);
    const HttpResult stale = withVersion("POST", "/admin/v1/places", moved, first);
    EXPECT_EQ(stale.status, 412) << stale.body;
    EXPECT_EQ(stale.parsed()["current"]["place"]["offers"], json::array({11}));
    const std::string second = stale.header("etag");
    EXPECT_FALSE(second.empty());
    EXPECT_NE(second, first);
    EXPECT_EQ(withVersion("POST", "/admin/v1/places/1/disable", {}, first).status, 412);
    EXPECT_EQ(withVersion("POST", "/admin/v1/places/1/disable", {}, second).status, 200);
    EXPECT_EQ(withVersion("DELETE", "/admin/v1/places/1", {}, second).status, 412) << "disabling is a change";
    EXPECT_EQ(call("POST", "/admin/v1/places/1/enable").status, 200) << "a script without If-Match";
    const std::string third = call("GET", "/admin/v1/places/1").header("etag");
    EXPECT_EQ(withVersion("DELETE", "/admin/v1/places/1", {}, third).status, 200);
    const HttpResult gone = withVersion("POST", "/admin/v1/places", moved, third);
    EXPECT_EQ(gone.status, 412);
    EXPECT_TRUE(gone.parsed()["current"].is_null());
    EXPECT_EQ(call("GET", "/admin/v1/places/1").status, 404);

    const HttpResult campaign = call("GET", "/admin/v1/campaigns/Open");
    ASSERT_EQ(campaign.status, 200) << campaign.body;
    const std::string open = campaign.header("etag");
    const std::string later = json{{"name", "Open"}, {"endDate", "2031-01-01"}}.dump();
    ASSERT_EQ(withVersion("POST", "/admin/v1/campaigns", later, open).status, 200);
    EXPECT_EQ(withVersion("POST", "/admin/v1/campaigns", later, open).status, 412);
    EXPECT_EQ(withVersion("POST", "/admin/v1/campaigns/Open/disable", {}, open).status, 412);
    EXPECT_EQ(withVersion("POST", "/admin/v1/campaigns/Open/disable", {}, "*").status, 200);
    EXPECT_EQ(call("GET", "/admin/v1/campaigns/Nobody").status, 404);
}

TEST_P(Admin, ADryRunListsEveryFaultAndWritesNothing) {
    const std::string faulty = R"({"type": "FeatureCollection", "features": [
      {"type": "Feature", "geometry": {"type": "Point", "coordinates": [11.5, 48.1]},
       "properties": {"placeId": 90, "radius": 30, "offers": [{"eventId": 901, "campaign": "Open",
        "eventName": "A", "alertText": "a", "dwelltime": 5}]}},
      {"type": "Feature", "geometry": {"type": "Point", "coordinates": [11.5, 48.1]},
       "properties": {"placeId": 91, "offers": []}},
      {"type": "Feature", "geometry": {"type": "Point", "coordinates": [11.5, 95]},
       "properties": {"placeId": 92, "radius": 30, "offers": []}}]})";
    const HttpResult checked = call("POST", "/admin/v1/import?dry_run=1", faulty);
    EXPECT_EQ(checked.status, 400);
    const json problems = checked.parsed()["problems"];
    ASSERT_EQ(problems.size(), 3u) << checked.body;
    for (std::size_t i = 0; i < problems.size(); ++i) {
        EXPECT_EQ(problems[i]["feature"], i + 1);
    }
    EXPECT_EQ(problems[0]["member"], "/features/0/properties/offers/0/dwelltime");
    EXPECT_NE(problems[0]["message"].get<std::string>().find("did you mean"), std::string::npos);
    EXPECT_EQ(call("POST", "/admin/v1/import", faulty).status, 400);
    const std::string good = R"({"type": "FeatureCollection", "properties": {"campaigns": [{"name": "Open"}]},
      "features": [{"type": "Feature", "geometry": {"type": "Point", "coordinates": [11.5, 48.1]},
       "properties": {"placeId": 93, "radius": 30, "offers": [{"eventId": 931, "campaign": "Open",
        "eventName": "A", "alertText": "a", "eventTypeId": 3}]}}]})";
    const HttpResult dry = call("POST", "/admin/v1/import?dry_run=1", good);
    ASSERT_EQ(dry.status, 200) << dry.body;
    EXPECT_EQ(dry.parsed()["valid"], true);
    EXPECT_EQ(queryRows(fixture.dbPath(), "SELECT count(*) FROM places WHERE id = 93"),
              std::vector<std::string>{"0"});
    EXPECT_EQ(call("POST", "/admin/v1/import", good).status, 200);
    EXPECT_EQ(queryRows(fixture.dbPath(), "SELECT count(*) FROM places WHERE id = 93"),
              std::vector<std::string>{"1"});
}

TEST_P(Admin, TheCatalogueExportsAsAPlaceFileThatImportsBackTheSame) {
    ASSERT_EQ(call("POST", "/admin/v1/places/4/disable").status, 200);
    ASSERT_EQ(call("POST", "/admin/v1/offers/32/disable").status, 200);
    ASSERT_EQ(call("POST", "/admin/v1/campaigns/Future/disable").status, 200);
    const HttpResult exported = call("GET", "/admin/v1/catalogue");
    ASSERT_EQ(exported.status, 200) << exported.body;
    const json file = exported.parsed();
    std::map<int64_t, std::vector<int64_t>> offersOf;
    for (const json& feature : file["features"]) {
        auto& ids = offersOf[feature["properties"]["placeId"].get<int64_t>()];
        for (const json& offer : feature["properties"]["offers"]) {
            ids.push_back(offer["eventId"].get<int64_t>());
        }
    }
    EXPECT_EQ(offersOf, (std::map<int64_t, std::vector<int64_t>>{{1, {11, 12}}, {2, {11, 21, 22}}, {3, {}}}));
    std::map<std::string, json> campaigns;
    for (const json& campaign : file["properties"]["campaigns"]) {
        campaigns[campaign["name"]] = campaign;
    }
    EXPECT_EQ(campaigns.size(), 3u);
    EXPECT_EQ(campaigns.count("Future"), 0u);
    EXPECT_EQ(campaigns["Capped"]["perDeviceCap"], 1);
    EXPECT_EQ(campaigns["Past"]["endDate"], "2019-12-31");
    EXPECT_FALSE(file["properties"].contains("apps")) << "app keys are credentials";

    const HttpResult again = call("POST", "/admin/v1/import", exported.body);
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(call("GET", "/admin/v1/catalogue").parsed(), file);

    const json square = call("GET", "/admin/v1/catalogue?bbox=11.57,48.13,11.58,48.138").parsed();
    ASSERT_EQ(square["features"].size(), 1u) << square.dump();
    EXPECT_EQ(square["features"][0]["properties"]["placeId"], 1);
    EXPECT_EQ(call("GET", "/admin/v1/catalogue?bbox=1,2,3").status, 400);
}

TEST_P(Admin, TheFunnelCountsLinksAndAnswers) {
    const std::string key = fixture.startSession("FUNNEL");
    const json linked = fixture.link(key, "11", "1").parsed();
    const int64_t event = linked["places"][0]["deviceEventId"];
    fixture.client().post("/v1/deviceevent/update",
                          json{{"sessionKey", key}, {"deviceEventId", event}, {"statusCode", "seen"}});
    const HttpResult funnel = call("GET", "/admin/v1/funnel?by=day");
    ASSERT_EQ(funnel.status, 200) << funnel.body;
    const json answer = funnel.parsed();
    bool found = false;
    for (const json& row : answer["offers"]) {
        if (row.dump().find("\"links\":1") != std::string::npos &&
            row.dump().find("\"seen\":1") != std::string::npos) {
            found = true;
        }
    }
    EXPECT_TRUE(found) << funnel.body;
    EXPECT_TRUE(answer.contains("days")) << funnel.body;
}

// Shows, exports and erases one device of two, each with a link, its answer, a tag and a log message;
// `logDb` is the database that holds the log messages.
void showExportAndErase(ServerFixture& fixture, HttpClient& admin, const std::string& logDb) {
    const auto call = [&](const std::string& method, const std::string& path) {
        return admin.request(method, path, {}, {std::string("Authorization: Bearer ") + kToken});
    };
    const std::string key = fixture.startSession("ERASE-ME");
    const std::string other = fixture.startSession("KEEP-ME");
    fixture.setTime(utc(2025, 6, 2) + 600);
    for (const std::string& k : {key, other}) {
        const int64_t event = fixture.link(k, "11", "1").parsed()["places"][0]["deviceEventId"];
        fixture.client().post("/v1/deviceevent/update",
                              json{{"sessionKey", k}, {"deviceEventId", event}, {"statusCode", "seen"}});
        fixture.client().post("/v1/devicetag/update",
                              json{{"sessionKey", k}, {"tag", "t"}, {"tagValue", "v"}});
    }
    const json check = json::array(
        {{{"timestamp", "1748823000"}, {"lat", "48.1"}, {"lng", "11.5"}, {"location_accuracy", "10"}}});
    for (const char* device : {"ERASE-ME", "KEEP-ME"}) {
        ASSERT_EQ(
            fixture.client()
                .post("/v1/log", json{{"deviceid", device}, {"message", {{"targeting_updates", check}}}})
                .status,
            200);
    }

    const json shown = call("GET", "/admin/v1/devices/ERASE-ME").parsed();
    ASSERT_EQ(shown["sessions"].size(), 1u) << shown;
    ASSERT_EQ(shown["links"].size(), 1u) << shown;
    EXPECT_EQ(shown["links"][0]["statuses"][0]["status"], "seen");
    EXPECT_EQ(shown["tags"][0]["value"], "v");
    EXPECT_EQ(shown["logMessages"], json({{"count", 1}, {"byEvent", {{"targeting_updates", 1}}}}));
    EXPECT_EQ(shown.dump().find(key), std::string::npos) << "a session key is never shown";
    const HttpResult exported = call("GET", "/admin/v1/devices/ERASE-ME/export");
    EXPECT_EQ(exported.parsed()["logMessages"]["messages"][0]["message"],
              json({{"targeting_updates", check}}));
    EXPECT_NE(exported.header("content-disposition").find("attachment"), std::string::npos);
    const json day = call("GET", "/admin/v1/devices/ERASE-ME/day?date=2025-06-02").parsed();
    EXPECT_EQ(day["positions"].size(), 1u) << day;
    EXPECT_EQ(day["links"].size(), 1u) << day;
    EXPECT_EQ(fixture.server().report().logCounts,
              (std::map<std::string, int64_t>{{"targeting_updates", 2}}));

    const json funnel = call("GET", "/admin/v1/funnel?by=day").parsed();
    const HttpResult erased = call("DELETE", "/admin/v1/devices/ERASE-ME");
    ASSERT_EQ(erased.status, 200) << erased.body;
    EXPECT_EQ(erased.parsed()["erased"],
              json({{"sessions", 1}, {"links", 1}, {"statuses", 1}, {"tags", 1}, {"logMessages", 1}}));
    EXPECT_EQ(call("GET", "/admin/v1/funnel?by=day").parsed(), funnel);
    for (const char* table : {"devices", "sessions", "device_events", "device_event_status", "device_tags"}) {
        EXPECT_EQ(queryRows(fixture.dbPath(), std::string("SELECT count(*) FROM ") + table),
                  std::vector<std::string>{"1"})
            << table << ": the other device's row alone is left";
    }
    EXPECT_EQ(queryRows(logDb, "SELECT device_id FROM log_messages"), std::vector<std::string>{"KEEP-ME"});
    EXPECT_EQ(fixture.places(key, kOldTownLat, kOldTownLon).status, 401);
    EXPECT_EQ(call("GET", "/admin/v1/devices/ERASE-ME").status, 404);
    EXPECT_EQ(call("DELETE", "/admin/v1/devices/ERASE-ME").status, 404);
    EXPECT_EQ(call("GET", "/admin/v1/devices/KEEP-ME").parsed()["links"].size(), 1u);
}

TEST_P(Admin, ADeviceIsShownExportedAndErasedWhileTheFunnelKeepsItsCounts) {
    showExportAndErase(fixture, admin, fixture.dbPath());
    // The audit trail has the erasure and the second try, by a keyed hash of the id and never the id.
    const json audit = call("GET", "/admin/v1/audit").parsed()["entries"];
    ASSERT_EQ(audit.size(), 2u) << audit;
    EXPECT_EQ(audit[1]["action"], "devices.erase");
    EXPECT_EQ(audit[1]["status"], 200);
    EXPECT_EQ(audit[1]["item"].get<std::string>().substr(0, 5), "hmac:");
    EXPECT_EQ(audit[1]["token"], "admin-token-file");
    EXPECT_EQ(audit[0]["status"], 404);
    EXPECT_EQ(queryRows(fixture.dbPath(), "SELECT count(*) FROM audit_log WHERE item LIKE '%ERASE-ME%'"),
              std::vector<std::string>{"0"});
    // The same device starting again is a new device.
    const std::string again = fixture.startSession("ERASE-ME");
    EXPECT_EQ(record(fixture.places(again, kOldTownLat, kOldTownLon).parsed(), "11", "1").at("isLinked"), 0);
}

TEST_P(Admin, LogMessagesInADatabaseOfTheirOwnAreShownExportedAndErasedThere) {
    const TempDir dir;
    const std::string logDb = newDatabase(dir);
    ServerFixture apart(fixtureOptions(withAdmin([&](ServerOptions& o) { o.logDbPath = logDb; })));
    HttpClient apartAdmin(apart.adminPort());
    showExportAndErase(apart, apartAdmin, logDb);
    EXPECT_EQ(queryRows(apart.dbPath(), "SELECT count(*) FROM log_messages"), std::vector<std::string>{"0"});
}

TEST(AccessLog, NamesTheRouteOfADeviceRequestAndNeverTheDevice) {
    auto lines = std::make_shared<std::vector<std::string>>();
    auto mutex = std::make_shared<std::mutex>();
    ServerFixture fixture(withAdmin([lines, mutex](ServerOptions& o) {
        o.accessLog = true;
        o.logSink = [lines, mutex](std::string_view line) {
            const std::lock_guard lock(*mutex);
            lines->emplace_back(line);
        };
    }));
    fixture.startSession("SECRET-DEVICE-7");
    HttpClient admin(fixture.adminPort());
    const std::string bearer = std::string("Authorization: Bearer ") + kToken;
    EXPECT_EQ(admin.request("GET", "/admin/v1/devices/SECRET-DEVICE-7", {}, {bearer}).status, 200);
    EXPECT_EQ(
        admin.request("GET", "/admin/v1/devices/SECRET-DEVICE-7/day?date=2025-06-01", {}, {bearer}).status,
        200);
    EXPECT_EQ(admin.request("GET", "/admin/v1/devices/SECRET-DEVICE-7/export", {}).status, 401);
    EXPECT_EQ(admin.request("DELETE", "/admin/v1/devices/SECRET-DEVICE-7", {}, {bearer}).status, 200);
    const bool logged = waitUntil(
        [&] {
            const std::lock_guard lock(*mutex);
            return std::count_if(lines->begin(), lines->end(), [](const std::string& l) {
                       return l.find("/admin/v1/devices/*") != std::string::npos;
                   }) == 3;
        },
        std::chrono::seconds(5));
    const std::lock_guard lock(*mutex);
    EXPECT_TRUE(logged) << ::testing::PrintToString(*lines);
    for (const std::string& line : *lines) {
        EXPECT_EQ(line.find("SECRET-DEVICE-7"), std::string::npos) << line;
    }
    EXPECT_EQ(std::count_if(lines->begin(), lines->end(),
                            [](const std::string& l) {
                                return l.find("/admin/v1/devices/*/day") != std::string::npos;
                            }),
              1);
}

TEST_P(Admin, ADevicesDayIsItsPositionsAndLinksAsJsonAndGeoJson) {
    const std::string key = fixture.startSession("WALKER");
    const double day = utc(2025, 6, 2);
    fixture.setTime(day + 3600);
    fixture.link(key, "11", "1");
    const auto send = [&](double receivedAt, const json& message) {
        fixture.setTime(receivedAt);
        ASSERT_EQ(fixture.client().post("/v1/log", json{{"deviceid", "WALKER"}, {"message", message}}).status,
                  200);
    };
    const auto check = [](double at, double lat) {
        return json{{"timestamp", std::to_string(static_cast<long long>(at))},
                    {"lat", std::to_string(lat)},
                    {"lng", "11.575000"},
                    {"location_accuracy", "10"},
                    {"distance_from_target", "42.5"},
                    {"target_size", "50.000000"}};
    };
    // The last check of the day before, two of the day (one sent twice), one uploaded after midnight,
    // and a record that is no position.
    send(day + 600, {{"targeting_updates", {check(day - 10, 48.1), check(day + 500, 48.137)}}});
    send(day + 700, {{"targeting_updates", {check(day + 500, 48.137)}}});
    send(day + 86400 + 900,
         {{"targeting_updates", {check(day + 86390, 48.14), {{"timestamp", "x"}, {"lat", 1}, {"lng", 2}}}}});
    send(day + 7200, {{"location_updates",
                       {{"timestamp", std::to_string(static_cast<long long>(day + 7000))},
                        {"lat", "48.2"},
                        {"lng", "11.6"},
                        {"location_accuracy", "100"}}}});

    const HttpResult answer = call("GET", "/admin/v1/devices/WALKER/day?date=2025-06-02");
    ASSERT_EQ(answer.status, 200) << answer.body;
    const json dayJson = answer.parsed();
    ASSERT_EQ(dayJson["positions"].size(), 3u) << dayJson;
    EXPECT_EQ(dayJson["positions"][0], json({{"at", day + 500},
                                             {"lat", 48.137},
                                             {"lon", 11.575},
                                             {"accuracy", 10.0},
                                             {"kind", "check"},
                                             {"distanceToTarget", 42.5},
                                             {"targetRadius", 50.0}}));
    EXPECT_EQ(dayJson["positions"][1]["kind"], "location");
    EXPECT_EQ(dayJson["positions"][2]["at"], day + 86390);
    ASSERT_EQ(dayJson["links"].size(), 1u);
    EXPECT_EQ(dayJson["links"][0]["offerId"], 11);

    const HttpResult geo = call("GET", "/admin/v1/devices/WALKER/day?date=2025-06-02&format=geojson");
    ASSERT_EQ(geo.status, 200) << geo.body;
    EXPECT_EQ(geo.header("content-type"), "application/geo+json");
    const json features = geo.parsed()["features"];
    ASSERT_EQ(features.size(), 4u);
    EXPECT_EQ(features[0]["geometry"]["type"], "LineString");
    EXPECT_EQ(features[0]["geometry"]["coordinates"][1], json({11.6, 48.2}));

    EXPECT_TRUE(call("GET", "/admin/v1/devices/WALKER/day?date=2025-06-03").parsed()["positions"].empty());
    EXPECT_EQ(call("GET", "/admin/v1/devices/WALKER/day?date=2025-02-30").status, 400);
    EXPECT_EQ(call("GET", "/admin/v1/devices/WALKER/day").status, 400);
    EXPECT_EQ(call("GET", "/admin/v1/devices/WALKER/day?date=2025-06-02&format=kml").status, 400);
    EXPECT_EQ(call("GET", "/admin/v1/devices/NOBODY/day?date=2025-06-02").status, 404);
}

TEST_P(Admin, RetentionRemovesOldRowsInBatchesAndTheFunnelKeepsItsCounts) {
    ServerFixture kept(fixtureOptions(withAdmin([](ServerOptions& o) {
        o.logRetentionDays = 7;
        o.retainLinksDays = 30;
        o.retainSessionsDays = 60;
        o.retainAuditDays = 30;
        o.retentionIntervalSeconds = 0;
    })));
    const double start = utc(2025, 6, 1);
    const std::string old = kept.startSession("OLD");
    const int64_t event = kept.link(old, "11", "1").parsed()["places"][0]["deviceEventId"];
    kept.client().post("/v1/deviceevent/update",
                       json{{"sessionKey", old}, {"deviceEventId", event}, {"statusCode", "seen"}});
    kept.client().post("/v1/deviceevent/clear", json{{"sessionKey", old}});
    const std::string live = kept.startSession("LIVE");
    kept.link(live, "11", "1");
    for (int i = 0; i < 3; ++i) {
        kept.client().post("/v1/log", json{{"deviceid", "OLD"}, {"message", {{"n", i}}}});
    }
    HttpClient keptAdmin(kept.adminPort());
    const auto funnel = [&] {
        return keptAdmin
            .request("GET", "/admin/v1/funnel?by=day", {}, {std::string("Authorization: Bearer ") + kToken})
            .parsed();
    };
    const json before = funnel();
    EXPECT_EQ(keptAdmin
                  .request("POST", "/admin/v1/campaigns/None/disable", {},
                           {std::string("Authorization: Bearer ") + kToken})
                  .status,
              404);

    // Day 40: the cleared link, the log messages and the audit trail's entry are past their days, one row
    // a batch; the live link and both sessions are not.
    kept.setTime(start + 40 * 86400.0);
    const std::string fresh = kept.startSession("FRESH");
    EXPECT_EQ(kept.server().pruneExpired(1),
              (std::map<std::string, int64_t>{{"audit", 1}, {"logs", 3}, {"links", 1}, {"sessions", 0}}));
    EXPECT_EQ(funnel(), before);
    EXPECT_EQ(queryRows(kept.dbPath(), "SELECT count(*) FROM device_event_status"),
              std::vector<std::string>{"0"});
    EXPECT_EQ(queryRows(kept.dbPath(), "SELECT count(*) FROM device_events"), std::vector<std::string>{"1"});
    EXPECT_EQ(kept.places(old, kOldTownLat, kOldTownLon).status, 200);

    // Day 61: the first two sessions are past theirs; OLD's device, left with nothing, goes with them, and
    // their keys are refused even where memory still holds them.
    kept.setTime(start + 61 * 86400.0);
    EXPECT_EQ(kept.server().pruneExpired(1000)["sessions"], 2);
    EXPECT_EQ(queryRows(kept.dbPath(), "SELECT device_id FROM devices ORDER BY device_id"),
              (std::vector<std::string>{"FRESH", "LIVE"}));
    EXPECT_EQ(kept.places(old, kOldTownLat, kOldTownLon).status, 401);
    EXPECT_EQ(kept.places(live, kOldTownLat, kOldTownLon).status, 401);
    EXPECT_EQ(kept.places(fresh, kOldTownLat, kOldTownLon).status, 200);
    const std::string metrics = keptAdmin.get("/metrics").body;
    EXPECT_NE(metrics.find("tovrel_retention_removed_rows_total{kind=\"sessions\"} 2"), std::string::npos)
        << metrics;
    EXPECT_NE(metrics.find("tovrel_oldest_row_age_seconds{kind=\"sessions\"} 1814400"), std::string::npos)
        << metrics;

    // The server's own pass, on its thread, until the server stops.
    ServerFixture passing(fixtureOptions(withAdmin([](ServerOptions& o) {
        o.logRetentionDays = 1;
        o.retentionIntervalSeconds = 0.02;
    })));
    passing.client().post("/v1/log", json{{"deviceid", "D"}, {"message", {{"n", 1}}}});
    passing.setTime(start + 2 * 86400.0);
    EXPECT_TRUE(waitUntil(
        [&] {
            return queryRows(passing.dbPath(), "SELECT count(*) FROM log_messages") ==
                   std::vector<std::string>{"0"};
        },
        std::chrono::seconds(10)));
}

class Sessions : public StoreTest {};

TEST_P(Sessions, KeysExpireAfterTheirLifetime) {
    ServerFixture fixture(fixtureOptions(withAdmin([](ServerOptions& o) { o.sessionTtl = 3600; })));
    const std::string key = fixture.startSession("TTL");
    fixture.setTime(utc(2025, 6, 1) + 3599);
    EXPECT_EQ(fixture.places(key, kOldTownLat, kOldTownLon).status, 200);
    fixture.setTime(utc(2025, 6, 1) + 3601);
    const HttpResult expired = fixture.places(key, kOldTownLat, kOldTownLon);
    EXPECT_EQ(expired.status, 401);
    EXPECT_NE(expired.body.find("expired"), std::string::npos) << expired.body;
    EXPECT_EQ(fixture.link(key, "32", "3").status, 401);
    EXPECT_EQ(fixture.places(fixture.startSession("TTL"), kOldTownLat, kOldTownLon).status, 200);
}

TEST_P(Sessions, KeysBeyondTheMemoryLimitAreReadAgainWithTheirLinks) {
    ServerFixture::Options options;
    options.configure = [](ServerOptions& o) { o.maxCachedSessions = 2; };
    ServerFixture fixture(fixtureOptions(options));
    const std::string first = fixture.startSession("FIRST");
    ASSERT_EQ(fixture.link(first, "32", "3").status, 200);
    const std::string second = fixture.startSession("SECOND");
    const std::string third = fixture.startSession("THIRD");
    for (const std::string& key : {first, second, third, first}) {
        const HttpResult r = fixture.places(key, kOldTownLat, kOldTownLon);
        ASSERT_EQ(r.status, 200) << r.body;
        const json answer = r.parsed();
        for (const json& record : answer["places"]) {
            if (record["eventId"] == "32") {
                EXPECT_EQ(record["isLinked"], key == first ? 1 : 0);
            }
        }
    }
    // The same device event, not a second one, after the first key came back from the database.
    EXPECT_EQ(fixture.link(first, "32", "3").parsed()["places"][0]["deviceEventId"],
              fixture.link(first, "32", "3").parsed()["places"][0]["deviceEventId"]);
    EXPECT_EQ(queryRows(fixture.dbPath(), "SELECT count(*) FROM device_events"),
              std::vector<std::string>{"1"});
}

TOVREL_ON_BOTH_STORES(Admin);
TOVREL_ON_BOTH_STORES(Sessions);

TEST(Limits, SdkKeysAndDevicesHaveBudgetsOfTheirOwn) {
    ServerFixture::Options options;
    options.configure = [](ServerOptions& o) {
        o.sessionRateLimit = 1;
        o.logRateLimit = 0.05;
    };
    ServerFixture fixture(options);
    int refused = 0;
    for (int i = 0; i < 5; ++i) {
        const HttpResult r =
            fixture.client().post("/v1/session", json{{"deviceId", "S"}, {"sdkkey", "test-key"}});
        refused += r.status == 429;
        if (r.status == 429) {
            EXPECT_EQ(r.header("retry-after"), "1");
        }
    }
    EXPECT_GE(refused, 2);
    // Another key has its own budget, and an unknown one keeps being refused as unknown.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(fixture.client().post("/v1/session", json{{"deviceId", "S"}, {"sdkkey", "nope"}}).status,
                  i < 2 ? 401 : 429);
    }
    const json log = {{"deviceid", "CHATTY"}, {"message", {{"event", 1}}}};
    int logged = 0;
    for (int i = 0; i < 6; ++i) {
        logged += fixture.client().post("/v1/log", log).status == 200;
    }
    EXPECT_EQ(logged, 3);
    EXPECT_EQ(fixture.client().post("/v1/log", json{{"deviceid", "QUIET"}, {"message", {{"e", 1}}}}).status,
              200);
}

TEST(Compression, AnswersAreGzippedForClientsThatAskAndReadTheSame) {
    ServerFixture fixture;
    const std::string key = fixture.startSession("GZIP");
    const HttpResult plain = fixture.places(key, kOldTownLat, kOldTownLon);
    fixture.client().acceptCompression(true);
    const HttpResult packed = fixture.places(key, kOldTownLat, kOldTownLon);
    ASSERT_EQ(packed.status, 200);
    EXPECT_EQ(packed.header("content-encoding"), "gzip");
    EXPECT_EQ(packed.header("vary"), "Accept-Encoding");
    EXPECT_EQ(packed.body, plain.body);
    EXPECT_EQ(plain.header("content-encoding"), "");
    // Short answers are not worth it.
    EXPECT_EQ(fixture.client()
                  .post("/v1/devicetag/delete", json{{"sessionKey", key}, {"tag", "t"}})
                  .header("content-encoding"),
              "");
}

}  // namespace
}  // namespace tovrel::server::test
