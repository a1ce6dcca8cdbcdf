/*
 * Implements the SimConnect backend over a library handle that the provider supplies on the first
 * open. open defines and subscribes each variable under its list index, adds the title at the
 * index equal to the list's length, then asks for the input-event listing. Setup failures are
 * queued as Unavailable or empty InputEventsListed events for the next dispatch. dispatch returns
 * those queued events first, then turns library messages into SimEvents, and the paged input
 * listing fills the name and hash maps that input writes and value following depend on. Writes
 * register client events and write definitions on first use and keep their ids until the next open
 * clears them.
 */
#include "sim_msfs/simconnect/client.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstring>

#include "rt/log.hpp"
#include "sim_msfs/simconnect/messages.hpp"

namespace vantrel::sim_msfs::simconnect {
namespace {

constexpr const char* kClientName = "Vantrel";
// Bounds one dispatch pass so a flood of messages cannot hold the link thread; any messages left
// stay with the library for the next call.
constexpr std::size_t kDispatchCap = 512;
constexpr std::uint32_t kVariableInterval = 6;  // visual frames between samples
// Listing and read request ids sit far above the variable indices, which double as request ids, so
// their answers are not taken for variable samples.
constexpr std::uint32_t kListingRequest = 900000;
constexpr std::uint32_t kFirstReadRequest = 900001;
// Client event ids and write definition ids each count up from their own base by the number
// already registered; 100000 stays clear of the subscription definitions numbered from 0.
constexpr std::uint32_t kFirstEventId = 1000;
constexpr std::uint32_t kFirstWriteDefinition = 100000;
constexpr const char* kNotConnected = "Microsoft Flight Simulator is not connected";

// The code of the last failed open that was logged, shared by every client
// in the process so a simulator that keeps refusing is logged once.
constexpr std::int32_t kNoOpenFailure = 0x7FFFFFFF;
std::atomic<std::int32_t> last_open_failure{kNoOpenFailure};

// The logger is looked up once and shared by every later call.
std::shared_ptr<spdlog::logger> lg() {
  static auto logger = rt::log::get("vantrel_sim_msfs::simconnect");
  return logger;
}

// Names reach the library as NUL-terminated texts, so an embedded NUL would cut them short;
// callers refuse such names instead.
bool has_nul(const std::string& text) {
  return text.find('\0') != std::string::npos;
}

}  // namespace

SimConnectClient::SimConnectClient(ApiProvider provider) : provider_(std::move(provider)) {}

OpenResult SimConnectClient::open(const std::vector<SimVarSpec>& specs) {
  // The library is fetched only once per client and kept across close and reopen.
  if (!api_) api_ = provider_();
  // A link left open would never be released; start from a clean one.
  close();

  auto opened = api_->open(kClientName, 0, 0, 0, 0);
  // A zero result that comes without a handle also counts as a failure.
  if (opened.result != 0 || !opened.handle) {
    HResult code = opened.result;
    // exchange logs only when the code differs from the one last logged; for example, two clients
    // that both fail with 0x80004005 log once, and a successful open resets the memory to
    // kNoOpenFailure.
    if (last_open_failure.exchange(code) != code)
      lg()->info(
          "SimConnect_Open failed (error {}): MSFS is not running or has not finished "
          "loading",
          code_text(code));
    return open_result::NotRunning{};
  }
  last_open_failure.store(kNoOpenFailure);
  handle_ = opened.handle;
  // var_count_ marks the title's index: request ids below it carry numbers, and the id equal to it
  // carries the title text.
  var_count_ = static_cast<std::uint32_t>(specs.size());
  var_by_packet_.clear();
  event_ids_.clear();
  write_defs_.clear();
  queued_.clear();
  input_hash_by_name_.clear();
  input_name_by_hash_.clear();
  read_requests_.clear();

  Handle h = *handle_;
  for (std::uint32_t i = 0; i < var_count_; ++i) {
    const SimVarSpec& spec = specs[i];
    // A bad name fails the whole open with handle_ still set, so the next open or close releases
    // that handle.
    if (has_nul(spec.name)) return open_result::Failed{"bad variable name"};
    if (has_nul(spec.unit)) return open_result::Failed{"bad unit"};
    HResult defined = api_->add_to_data_definition(h, i, spec.name.c_str(), spec.unit.c_str(),
                                                   kTypeFloat64, 0.0f, kUnusedDatum);
    if (defined != 0) {
      lg()->warn("SimConnect would not define {} (error {}): that value stays unavailable",
                 spec.name, code_text(defined));
      // A variable that cannot be defined is reported by the next dispatch and skipped; the
      // remaining variables still subscribe.
      queued_.push_back(sim_event::Unavailable{i});
      continue;
    }
    // The packet lets a later "name not recognised" exception find its variable.
    auto packet = api_->get_last_sent_packet_id(h);
    // If the packet id cannot be read, a later unrecognised-name exception for that variable
    // arrives as a plain Exception, not as Unavailable.
    if (packet.result == 0) var_by_packet_[packet.packet] = i;
    // Request i reads definition i on the user's aircraft, sampled every 6 visual frames.
    HResult requested = api_->request_data_on_sim_object(h, i, i, kUserObject, kPeriodVisualFrame,
                                                         0, 0, kVariableInterval, 0);
    if (requested != 0) {
      lg()->warn("SimConnect would not send {} (error {}): that value stays unavailable", spec.name,
                 code_text(requested));
      queued_.push_back(sim_event::Unavailable{i});
    }
  }

  // The title is a 256-character text with no unit, sampled once a second; a failure here is only
  // logged and produces no Unavailable event.
  HResult title = api_->add_to_data_definition(h, var_count_, "TITLE", nullptr, kTypeString256,
                                               0.0f, kUnusedDatum);
  if (title == 0)
    title = api_->request_data_on_sim_object(h, var_count_, var_count_, kUserObject, kPeriodSecond,
                                             0, 0, 0, 0);
  if (title != 0)
    lg()->warn("SimConnect would not give the aircraft name (error {})", code_text(title));

  // Listing starts only when names to list are already set, so set_input_lists must come before
  // open.
  list_input_events();
  return open_result::Opened{};
}

void SimConnectClient::list_input_events() {
  // Without names or an open link nothing is asked; otherwise any partial listing is thrown away
  // and the listing starts over.
  if (names_to_list_.empty() || !handle_) return;
  listing_.clear();
  pages_ = 0;
  HResult hr = api_->enumerate_input_events(*handle_, kListingRequest);
  if (hr != 0) {
    lg()->info("this SimConnect has no input events (error {}): the G1000 keys are not available",
               code_text(hr));
    // The session waits for a listing; tell it none will come.
    queued_.push_back(sim_event::InputEventsListed{});
  }
}

std::vector<SimEvent> SimConnectClient::dispatch() {
  // Events queued by open, listing or reset come out ahead of any library message.
  std::vector<SimEvent> out = std::move(queued_);
  queued_.clear();
  if (!handle_) return out;
  while (out.size() < kDispatchCap) {
    auto next = api_->get_next_dispatch(*handle_);
    // A failure code and an empty message both end the pass.
    if (next.result != 0 || next.message.empty()) break;
    handle_message(next.message, out);
  }
  return out;
}

void SimConnectClient::handle_message(std::span<const std::byte> message,
                                      std::vector<SimEvent>& out) {
  namespace m = messages;
  auto id = m::message_id(message);
  if (!id) {
    lg()->debug("a SimConnect message of {} bytes was too short to read and was dropped",
                message.size());
    return;
  }
  switch (*id) {
    case m::kException: {
      auto e = m::read_exception(message);
      if (!e) return;
      // An unrecognised-name exception on a packet recorded at open becomes Unavailable for that
      // variable; every other exception is reported as text.
      if (e->code == m::kExceptionNameUnrecognized) {
        if (auto it = var_by_packet_.find(e->send_id); it != var_by_packet_.end()) {
          out.push_back(sim_event::Unavailable{it->second});
          return;
        }
      }
      out.push_back(sim_event::Exception{fmt::format(
          "SimConnect exception {} (call {}, parameter {})", e->code, e->send_id, e->parameter)});
      return;
    }
    case m::kOpen: {
      auto o = m::read_open(message);
      if (o) out.push_back(sim_event::Opened{m::version_text(*o)});
      return;
    }
    case m::kQuit:
      out.push_back(sim_event::Quit{});
      return;
    case m::kObjectData: {
      auto request = m::object_request(message);
      if (!request) return;
      // For example, with 3 variables, ids 0 to 2 carry doubles and id 3 carries the title; any
      // higher id is ignored.
      if (*request < var_count_) {
        if (auto v = m::object_value(message)) out.push_back(sim_event::Value{*request, *v});
      } else if (*request == var_count_) {
        if (auto t = m::object_text(message))
          out.push_back(sim_event::Value{*request, std::move(*t)});
      }
      return;
    }
    case m::kInputPage:
      take_input_page(message, out);
      return;
    case m::kInputAnswer: {
      auto a = m::read_input_answer(message);
      // Only double answers to reads issued since the last listing are reported, named through the
      // hash recorded for the read.
      if (!a || a->type != m::kInputTypeDouble || read_requests_.empty()) return;
      auto req = read_requests_.find(a->request);
      if (req == read_requests_.end()) return;
      auto name = input_name_by_hash_.find(req->second);
      if (name == input_name_by_hash_.end()) return;
      out.push_back(sim_event::InputEventValue{a->value, name->second});
      return;
    }
    case m::kInputChange: {
      auto c = m::read_input_change(message);
      // Changes are reported for any hash in the last listing, whether or not that name was
      // followed.
      if (!c || c->type != m::kInputTypeDouble || input_name_by_hash_.empty()) return;
      auto name = input_name_by_hash_.find(c->hash);
      if (name == input_name_by_hash_.end()) return;
      out.push_back(sim_event::InputEventValue{c->value, name->second});
      return;
    }
    default:
      return;
  }
}

void SimConnectClient::take_input_page(std::span<const std::byte> message,
                                       std::vector<SimEvent>& out) {
  // A page that claims more than it holds is dropped whole and not counted.
  auto page = messages::read_input_page(message);
  if (!page) return;
  // Only double-typed entries are kept; the other entries still count toward the page.
  for (auto& entry : page->entries)
    if (entry.type == messages::kInputTypeDouble)
      listing_.emplace_back(std::move(entry.name), entry.hash);
  ++pages_;
  // Pages whose entries were all skipped still count, so the page count can
  // finish a listing whose kept entries fall short of the total.
  if (pages_ < page->out_of && listing_.size() < page->out_of) return;

  // The maps are rebuilt whole from this listing; a name listed twice keeps the hash of its last
  // entry.
  input_hash_by_name_.clear();
  input_name_by_hash_.clear();
  for (const auto& [name, hash] : listing_) {
    input_hash_by_name_[name] = hash;
    input_name_by_hash_[hash] = name;
  }
  // Reads from an earlier listing are forgotten, and read ids restart at kFirstReadRequest.
  read_requests_.clear();
  next_read_id_ = kFirstReadRequest;
  sim_event::InputEventsListed listed;
  listed.names.reserve(listing_.size());
  for (const auto& entry : listing_) listed.names.push_back(entry.first);
  out.push_back(std::move(listed));
  // Following needs the hashes, so it runs only after the maps are filled.
  follow_input_events();
  // Cleared so that the next listing collects its pages from nothing.
  listing_.clear();
  pages_ = 0;
}

void SimConnectClient::follow_input_events() {
  for (const auto& name : names_to_follow_) {
    auto found = input_hash_by_name_.find(name);
    if (found == input_hash_by_name_.end()) continue;
    // Each followed name gets its own read id, mapped to its hash so that the answer can be named.
    std::uint32_t id = next_read_id_++;
    read_requests_[id] = found->second;
    HResult subscribed = api_->subscribe_input_event(*handle_, found->second);
    // The read is sent even when subscribing failed, and either failure is only logged.
    HResult read = api_->get_input_event(*handle_, id, found->second);
    if (subscribed != 0 || read != 0)
      lg()->warn("SimConnect would not follow {} (subscribe {}, read {}): that knob will not turn",
                 name, code_text(subscribed), code_text(read));
  }
}

void SimConnectClient::set_input_lists(std::vector<std::string> list,
                                       std::vector<std::string> follow) {
  names_to_list_ = std::move(list);
  names_to_follow_ = std::move(follow);
}

// Keeps the handle, event ids and write definitions; only input-event state is dropped before the
// list is asked for again.
void SimConnectClient::reset_input_events() {
  input_hash_by_name_.clear();
  input_name_by_hash_.clear();
  read_requests_.clear();
  list_input_events();
}

void SimConnectClient::close() {
  if (!handle_) return;
  // The close result is not checked; the maps stay as they are until the next open clears them.
  api_->close(*handle_);
  handle_.reset();
}

Status SimConnectClient::write(const SimWrite& write) {
  if (!handle_) return fail(kNotConnected);
  return std::visit(
      [this](const auto& w) -> Status {
        using W = std::decay_t<decltype(w)>;
        if constexpr (std::is_same_v<W, sim_write::Event>) return write_event(w);
        if constexpr (std::is_same_v<W, sim_write::SimVar>) return write_simvar(w);
        if constexpr (std::is_same_v<W, sim_write::Input>) return write_input(w);
      },
      write);
}

Status SimConnectClient::write_event(const sim_write::Event& w) {
  std::uint32_t id;
  if (auto it = event_ids_.find(w.name); it != event_ids_.end()) {
    id = it->second;
  } else {
    // The id is taken at registration, so a failed mapping reserves nothing.
    id = kFirstEventId + static_cast<std::uint32_t>(event_ids_.size());
    // The id is computed before this check, but nothing is reserved when the name is refused.
    if (has_nul(w.name)) return fail("bad event name");
    HResult mapped = api_->map_client_event_to_sim_event(*handle_, id, w.name.c_str());
    if (mapped != 0)
      return fail(fmt::format("SimConnect would not map the event {} (error {})", w.name,
                              code_text(mapped)));
    // Registered only on success; for example, after two events a new name tries 1002, and if that
    // fails, the next new name tries 1002 again.
    event_ids_.emplace(w.name, id);
  }
  // Sent to the user's aircraft in the highest-priority group, with the flag telling the library
  // that the group field is a priority.
  HResult sent = api_->transmit_client_event(*handle_, kUserObject, id, w.data,
                                             kGroupPriorityHighest, kEventFlagGroupIdIsPriority);
  if (sent != 0)
    return fail(fmt::format("SimConnect refused the event {} (error {})", w.name, code_text(sent)));
  return {};
}

Status SimConnectClient::write_simvar(const sim_write::SimVar& w) {
  std::uint32_t id;
  // Definitions are keyed by name and unit together, so one variable written in two units gets two
  // definitions.
  auto key = std::make_pair(w.name, w.unit);
  if (auto it = write_defs_.find(key); it != write_defs_.end()) {
    id = it->second;
  } else {
    id = kFirstWriteDefinition + static_cast<std::uint32_t>(write_defs_.size());
    if (has_nul(w.name)) return fail("bad variable name");
    if (has_nul(w.unit)) return fail("bad unit");
    HResult defined = api_->add_to_data_definition(*handle_, id, w.name.c_str(), w.unit.c_str(),
                                                   kTypeFloat64, 0.0f, kUnusedDatum);
    if (defined != 0)
      return fail(
          fmt::format("SimConnect would not define {} (error {})", w.name, code_text(defined)));
    write_defs_.emplace(std::move(key), id);
  }
  std::byte value[sizeof(double)];
  // The double is passed byte for byte as one 8-byte unit, matching the float64 definition.
  std::memcpy(value, &w.value, sizeof value);
  HResult set = api_->set_data_on_sim_object(*handle_, id, kUserObject, 0, 1, sizeof value, value);
  if (set != 0)
    return fail(fmt::format("SimConnect refused to set {} (error {})", w.name, code_text(set)));
  return {};
}

Status SimConnectClient::write_input(const sim_write::Input& w) {
  // Only names from the last completed listing can be written.
  auto found = input_hash_by_name_.find(w.name);
  if (found == input_hash_by_name_.end())
    return fail(fmt::format("this aircraft has no {} control", w.name));
  double values[2] = {0, 0};
  std::size_t count = 1;
  switch (w.kind) {
    case InputKind::Press:
      // The simulator releases the press itself.
      values[0] = 1.0;
      break;
    case InputKind::Set:
      values[0] = w.value;
      break;
    case InputKind::Joystick:
      values[0] = w.value;
      values[1] = w.y;
      // A joystick sends two doubles, x then y, 16 bytes in all; every other kind sends 8.
      count = 2;
      break;
    case InputKind::Knob:
    case InputKind::Counter:
    // Relative steps must arrive already resolved into Set; any other value of the kind is refused
    // with the same text.
    default:
      return fail(fmt::format("{}: a knob step needs its current value first", w.name));
  }
  std::byte buffer[sizeof values];
  std::memcpy(buffer, values, sizeof buffer);
  HResult set = api_->set_input_event(*handle_, found->second,
                                      std::span<const std::byte>(buffer, count * sizeof(double)));
  if (set != 0)
    return fail(fmt::format("SimConnect refused {} (error {})", w.name, code_text(set)));
  return {};
}

}  // namespace vantrel::sim_msfs::simconnect
