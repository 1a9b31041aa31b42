// The scrub lists as the console renders them: each row names its pool.
#include "store/master/quarnel/console/scrub_cmd_response.h"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "pool_world.h"
#include "store/pg_id.h"
#include "occurrences.h"

namespace dovex::orvo::testing {
namespace {

// Calls the dump methods directly, so the reply needs neither an answer thread nor a console call
// to be rendered.
std::string Render(const store::qn::ScrubResultListResp& reply, bool json) {
  std::ostringstream os;
  if (json) {
    reply.DumpOutputJson(os);
  } else {
    reply.DumpOutputText(os);
  }
  return os.str();
}

TEST(ScrubCmdResponseTest, ResultRowsNameTheirPoolOrSayItIsGone) {
  PoolWorld world;
  world.AddRoot(12);
  PoolCall call;
  world.pools.CreatePool({{"name", "p1"}, {"SLA_type", "LevelCapacity"}}, call.ctx());
  ASSERT_EQ(call.result(), "add pool success");

  // The call context may be null because the reply is only dumped here and never finished; the
  // pools are what the rows' names are looked up in.
  store::qn::ScrubResultListResp reply(nullptr, world.pools);
  // Three PGs belong to pool 1, created above; the one of pool 7, which this world never created,
  // stands between them, so a missing pool must not disturb the row after it.
  for (const uint32_t pg_id : {store::qn::MakePGId(1, 0), store::qn::MakePGId(1, 3),
                               store::qn::MakePGId(7, 0), store::qn::MakePGId(1, 5)}) {
    store::QNChunkScrubResult row;
    row.pg_id = pg_id;
    row.chunk_id = 40 + pg_id % 16;
    row.result_flags = 1;
    reply.rows.push_back(row);
  }
  const std::string text = Render(reply, false);
  // The spaces on both sides tie the match to a whole table cell.
  EXPECT_EQ(Occurrences(text, "  p1  "), 3u) << text;
  EXPECT_EQ(Occurrences(text, "(Not Found)"), 1u) << text;
  const std::string json = Render(reply, true);
  EXPECT_EQ(Occurrences(json, "\"pool_name\":\"p1\""), 3u) << json;
  EXPECT_EQ(Occurrences(json, "\"pool_name\":\"(Not Found)\""), 1u) << json;
}

}  // namespace
}  // namespace dovex::orvo::testing
