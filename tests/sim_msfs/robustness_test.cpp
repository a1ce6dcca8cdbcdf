// Bad input never crashes the client and is never read outside a message:
// random and borderline messages through dispatch, each in a buffer of
// exactly its size (ASan and UBSan watch the reads).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "sim_msfs/helpers.hpp"

namespace vantrel::testing {
namespace {

constexpr std::uint64_t kHashA = 0xA1;
constexpr std::uint64_t kHashB = 0xB2;
const std::uint32_t kIds[] = {1, 2, 3, 8, 34, 35, 36};

void put_u32(Bytes& b, std::size_t off, std::uint32_t v) {
  if (off + 4 <= b.size()) std::memcpy(b.data() + off, &v, 4);
}
void put_u64(Bytes& b, std::size_t off, std::uint64_t v) {
  if (off + 8 <= b.size()) std::memcpy(b.data() + off, &v, 8);
}

struct Fuzz : ClientFixture {
  std::mt19937_64 rng;

  Fuzz() {
    sim->set_variable("PLANE ALTITUDE", "feet", 1);
    sim->set_variable("LIGHT NAV", "bool", 1);
    sim->set_input_events({{"A", kHashA, 0, 1}, {"B", kHashB, 0, 2}});
    client.set_input_lists({"A", "B"}, {"B"});
    open_and_drain({{"PLANE ALTITUDE", "feet"}, {"LIGHT NAV", "bool"}});
    // Only the lines of a failure matter; thousands of debug lines do not.
    rt::log::get("vantrel_sim_msfs::simconnect")->set_level(spdlog::level::info);
  }

  std::uint32_t pick(std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); }

  Bytes random_bytes(std::size_t size) {
    Bytes out(size);
    for (auto& b : out) b = static_cast<std::byte>(rng());
    return out;
  }

  // Random content, often steered towards fields the client looks at.
  Bytes random_message() {
    Bytes m = random_bytes(pick(401));
    if (pick(2) == 0) put_u32(m, 8, kIds[pick(std::size(kIds))]);
    switch (pick(4)) {
      case 0:
        put_u32(m, 12, pick(4));  // request ids around the title's number
        break;
      case 1:
        put_u32(m, 12, 900001 + pick(2));  // read answers
        put_u32(m, 16, pick(2));
        break;
      case 2:
        put_u64(m, 12, pick(2) == 0 ? kHashA : kHashB);  // changes
        put_u32(m, 20, pick(2));
        break;
      default:
        if (m.size() >= 28)
          put_u32(m, 16, pick(static_cast<std::uint32_t>((m.size() - 28) / 76) + 2));
        put_u32(m, 24, pick(4));  // page counts that may or may not fit
        break;
    }
    return m;
  }

  // One message in, at most one event out (a listing it completes may bring
  // the simulator's answer to the read it sends, in the same pass).
  void feed(const Bytes& message, const char* what) {
    sim->push_raw(message);
    auto events = client.dispatch();
    if (events.size() <= 1) return;
    bool listing_and_answer = events.size() == 2 &&
                              std::holds_alternative<ev::InputEventsListed>(events[0]) &&
                              (std::holds_alternative<ev::InputEventValue>(events[1]) ||
                               std::holds_alternative<ev::Exception>(events[1]));
    EXPECT_TRUE(listing_and_answer)
        << what << ": " << events.size() << " events from " << message.size() << " bytes";
  }
};

TEST_F(Fuzz, RandomAndBorderlineMessages) {
  std::uint64_t seed = std::random_device{}();
  if (const char* fixed = std::getenv("VANTREL_FUZZ_SEED"))
    seed = std::strtoull(fixed, nullptr, 10);
  rng.seed(seed);
  SCOPED_TRACE("seed " + std::to_string(seed) + " (set VANTREL_FUZZ_SEED to repeat)");

  for (int i = 0; i < 4000 && !HasFailure(); ++i) feed(random_message(), "random");

  const std::size_t thresholds[] = {12, 16, 24, 28, 32, 48, 104, 180, 268, 272, 296};
  for (std::uint32_t id : kIds) {
    for (std::size_t t : thresholds) {
      for (std::size_t size : {t - 1, t, t + 1}) {
        Bytes m = random_bytes(size);
        put_u32(m, 8, id);
        put_u32(m, 12, pick(4));
        feed(m, "borderline");
      }
    }
  }

  const std::uint32_t absurd[] = {0xFFFFFFFFu, 0x80000000u, 56512728u, 56512729u, 0x03FFFFFFu};
  for (int i = 0; i < 500; ++i) {
    Bytes m = random_bytes(28 + pick(373));
    put_u32(m, 8, 34);
    std::uint32_t holds = static_cast<std::uint32_t>((m.size() - 28) / 76);
    put_u32(m, 16, pick(2) == 0 ? absurd[pick(std::size(absurd))] : holds + 1 + pick(3));
    feed(m, "absurd page");
  }

  // A flood of them at once still comes out capped, and the link goes on.
  for (int i = 0; i < 700; ++i) sim->push_raw(random_message());
  EXPECT_LE(client.dispatch().size(), 512u);
  while (sim->queued() > 0) client.dispatch();

  sim->push_raw(msg::object_value(0, 42));
  EXPECT_EQ(client.dispatch(), (std::vector<sc::SimEvent>{ev::Value{0, 42.0}}));
  client.reset_input_events();
  auto events = client.dispatch();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), sc::SimEvent(ev::InputEventValue{2, "B"}));
}

}  // namespace
}  // namespace vantrel::testing
