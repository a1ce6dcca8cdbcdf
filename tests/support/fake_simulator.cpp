#include "support/fake_simulator.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "sim_msfs/link.hpp"
#include "sim_msfs/simconnect/client.hpp"

namespace vantrel::testing {

namespace sc = sim_msfs::simconnect;

namespace msg {
namespace {

// Written by hand from the layouts, apart from the reader, so that a wrong
// offset on either side shows.
Bytes header(std::size_t size, std::uint32_t id) {
  // The buffer is zero-filled, so every field a builder does not write reads as zero, and text
  // shorter than its field ends in a NUL. The header writes the size as 32 bits and the version as
  // 1.
  Bytes out(size);
  auto size32 = static_cast<std::uint32_t>(size);
  std::uint32_t version = 1;
  std::memcpy(out.data(), &size32, 4);
  std::memcpy(out.data() + 4, &version, 4);
  std::memcpy(out.data() + 8, &id, 4);
  return out;
}

// Copies the raw object bytes in host byte order and at the exact width of T, so callers must pass
// a value of the field's real type (uint32, uint64 or double).
template <class T>
void put(Bytes& out, std::size_t off, T value) {
  std::memcpy(out.data() + off, &value, sizeof value);
}

// Copies no terminator and cuts text longer than `max`; the NUL for shorter text comes from the
// zeroed buffer.
void put_text(Bytes& out, std::size_t off, std::string_view text, std::size_t max) {
  std::memcpy(out.data() + off, text.data(), std::min(text.size(), max));
}

}  // namespace

// 24 bytes: the code at 12, the packet id being answered at 16, the parameter at 20.
Bytes exception(std::uint32_t code, std::uint32_t send_id, std::uint32_t parameter) {
  Bytes out = header(24, 1);
  put(out, 12, code);
  put(out, 16, send_id);
  put(out, 20, parameter);
  return out;
}

Bytes open(std::string_view application, std::uint32_t major) {
  Bytes out = header(300, 2);
  put_text(out, 12, application, 256);
  put(out, 268, major);
  return out;
}

Bytes quit() {
  return header(12, 3);
}

Bytes object_value(std::uint32_t request, double value) {
  Bytes out = header(48, 8);
  put(out, 12, request);
  // Offset 20 receives the request id as well, so a reader sees the definition field equal to the
  // request id.
  put(out, 20, request);
  put(out, 40, value);
  return out;
}

Bytes object_text(std::uint32_t request, std::string_view text) {
  Bytes out = header(296, 8);
  put(out, 12, request);
  put(out, 20, request);
  put_text(out, 40, text, 256);
  return out;
}

Bytes input_page(const std::vector<PageEntry>& entries, std::uint32_t out_of,
                 std::optional<std::uint32_t> declared, std::uint32_t page_number,
                 std::uint32_t request) {
  // Each entry takes 76 bytes: a 64-byte name, the 8-byte hash at +64 and the type at +72. For
  // example, 3 entries make 28 + 228 = 256 bytes, with the third entry at 180. The page header
  // holds the request at 12, the count at 16, the page number at 20 and the total at 24.
  Bytes out = header(28 + 76 * entries.size(), 34);
  put(out, 12, request);
  put(out, 16, declared.value_or(static_cast<std::uint32_t>(entries.size())));
  put(out, 20, page_number);
  put(out, 24, out_of);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::size_t at = 28 + 76 * i;
    put_text(out, at, entries[i].name, 64);
    put(out, at + 64, entries[i].hash);
    put(out, at + 72, entries[i].type);
  }
  return out;
}

Bytes input_answer(std::uint32_t request, std::uint32_t type, double value) {
  Bytes out = header(28, 35);
  put(out, 12, request);
  put(out, 16, type);
  put(out, 20, value);
  return out;
}

Bytes input_change(std::uint64_t hash, std::uint32_t type, double value) {
  // Hash in bytes 12..19, type at 20, value in bytes 24..31, filling 32 bytes exactly.
  Bytes out = header(32, 36);
  put(out, 12, hash);
  put(out, 20, type);
  put(out, 24, value);
  return out;
}

}  // namespace msg

namespace {

// Queued when AddToDataDefinition names a datum the model does not know.
constexpr std::uint32_t kExceptionNameUnrecognized = 7;
constexpr std::uint32_t kExceptionUnknownInput = 40;  // the fake's own choice
// Live mode never queues more than this many frames at once, so a stalled
// caller is not flooded when it comes back.
constexpr std::uint64_t kLiveFrameBurst = 600;

// A null pointer logs as the bare word null; other text is wrapped in double quotes without
// escaping.
std::string quoted(const char* text) {
  return text == nullptr ? std::string("null") : fmt::format("\"{}\"", text);
}

// The handle's integer is both the key into links_ and the handle stored in CallRecord.
std::uint64_t id_of(FakeSimulator::Handle h) {
  return static_cast<std::uint64_t>(h);
}

}  // namespace

sc::ApiProvider FakeSimulator::provider(std::shared_ptr<FakeSimulator> sim) {
  // Each call hands back the same simulator, upcast to Api.
  return [sim = std::move(sim)]() -> std::shared_ptr<sc::Api> { return sim; };
}

sc::BackendFactory FakeSimulator::factory(std::shared_ptr<FakeSimulator> sim) {
  // Every client the factory makes talks to this one simulator, so tests can watch several
  // clients' calls in a single log.
  return [sim = std::move(sim)]() -> std::unique_ptr<sc::SimConnectBackend> {
    return std::make_unique<sc::SimConnectClient>(provider(sim));
  };
}

// --- The model ---

void FakeSimulator::set_variable(const std::string& name, const std::string& unit, double value) {
  std::lock_guard lk(mu_);
  // operator[] creates a missing variable in Accept mode; an existing variable keeps its set mode.
  variables_[{name, unit}].value = value;
}

std::optional<double> FakeSimulator::variable(const std::string& name,
                                              const std::string& unit) const {
  std::lock_guard lk(mu_);
  auto it = variables_.find({name, unit});
  if (it == variables_.end()) return std::nullopt;
  return it->second.value;
}

void FakeSimulator::set_set_mode(const std::string& name, const std::string& unit, SetMode mode,
                                 std::uint32_t code) {
  std::lock_guard lk(mu_);
  // Creates the variable at value 0 if absent, and leaves an existing value as it is.
  auto& v = variables_[{name, unit}];
  v.mode = mode;
  v.code = code;
}

void FakeSimulator::set_identity(std::string application, std::uint32_t major) {
  std::lock_guard lk(mu_);
  application_ = std::move(application);
  major_ = major;
}

void FakeSimulator::set_title(std::string title) {
  std::lock_guard lk(mu_);
  title_ = std::move(title);
}

void FakeSimulator::set_input_events(std::vector<InputEvent> events) {
  std::lock_guard lk(mu_);
  input_events_ = std::move(events);
}

std::uint64_t FakeSimulator::hash_of(std::string_view name) {
  // FNV-1a: stable across runs, like the simulator's own hashes.
  std::uint64_t h = 0xcbf29ce484222325ull;
  // Bytes are taken as unsigned char so that high bytes do not sign-extend before the xor.
  for (unsigned char c : name) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

void FakeSimulator::load_mapping(const mapping::Mappings& mappings) {
  // The tables are built before locking, since they depend only on the mapping; the mutex is then
  // taken once for all insertions.
  const auto tables = sim_msfs::build_tables(std::make_shared<const mapping::Mappings>(mappings));
  std::vector<std::pair<std::string, std::string>> variables;
  for (const auto& spec : tables.specs) variables.emplace_back(spec.name, spec.unit);
  // Only entries written through a Simvar route add a variable; other write routes add nothing.
  const auto add_written = [&](const mapping::Entry& e) {
    if (!e.write) return;
    if (const auto* simvar = std::get_if<mapping::write_route::Simvar>(&*e.write))
      variables.emplace_back(simvar->simvar, simvar->simvar_unit);
  };
  for (const auto& e : mappings.keys) add_written(e);
  for (const auto& e : mappings.fallbacks) add_written(e);

  std::lock_guard lk(mu_);
  // try_emplace keeps values already set and collapses duplicates that come from both specs and
  // writes.
  for (auto& v : variables) variables_.try_emplace(std::move(v));
  for (const auto& name : tables.input_list) {
    const bool known = std::any_of(input_events_.begin(), input_events_.end(),
                                   [&](const InputEvent& e) { return e.name == name; });
    // Appended events are type 0 with value 0. A name already present, whether set by the test or
    // by an earlier load, is left as it is.
    if (!known) input_events_.push_back({name, hash_of(name), 0, 0.0});
  }
}

std::optional<double> FakeSimulator::input_value(std::uint64_t hash) const {
  std::lock_guard lk(mu_);
  // With duplicate hashes, the first event in the list wins.
  for (const auto& e : input_events_)
    if (e.hash == hash) return e.value;
  return std::nullopt;
}

void FakeSimulator::set_entries_per_page(std::uint32_t count) {
  std::lock_guard lk(mu_);
  // Clamped to at least 1, so the page count in enumerate_input_events never divides by zero.
  entries_per_page_ = std::max<std::uint32_t>(count, 1);
}

// --- Frames ---

void FakeSimulator::set_frames_per_second(std::uint32_t fps) {
  std::lock_guard lk(mu_);
  // At least 1, so a SECOND request always advances its next_frame.
  fps_ = std::max<std::uint32_t>(fps, 1);
}

void FakeSimulator::run_frames(std::uint32_t n) {
  std::lock_guard lk(mu_);
  step_frames(n);
}

void FakeSimulator::set_live(bool live) {
  std::lock_guard lk(mu_);
  live_ = live;
  // Enabling and disabling both restart the count, so switching live back on does not replay the
  // time spent off.
  live_since_ = std::chrono::steady_clock::now();
  live_frames_ = 0;
}

// For each frame, advances frame_ and fires every repeating request on every link whose next_frame
// has arrived. Suppose a request is made at frame 10, so its first frame is 11. With interval 0 or
// 1 it fires at 11, 12, 13; with interval 5 at 11, 16, 21. A SECOND request at 30 fps fires at 11
// and 41. Any period other than SECOND steps by the interval.
void FakeSimulator::step_frames(std::uint64_t n) {
  for (std::uint64_t i = 0; i < n; ++i) {
    ++frame_;
    for (auto& [id, l] : links_) {
      for (auto& [request, r] : l.requests) {
        if (frame_ < r.next_frame) continue;
        fire(l, request, r.definition);
        std::uint64_t every =
            r.period == sc::kPeriodSecond ? fps_ : std::max<std::uint32_t>(r.interval, 1);
        r.next_frame = frame_ + every;
      }
    }
  }
}

// Answers only the definition's first datum. A string datum is answered only when it is named
// TITLE. A numeric datum without a unit matches the variable keyed with an empty unit, and an
// unknown variable queues nothing.
void FakeSimulator::fire(Link& l, std::uint32_t request, std::uint32_t definition) {
  auto def = l.definitions.find(definition);
  if (def == l.definitions.end() || def->second.empty()) return;
  const Datum& d = def->second.front();
  if (d.type == sc::kTypeString256) {
    if (d.name == "TITLE") queue(l, msg::object_text(request, title_));
    return;
  }
  auto v = variables_.find({d.name, d.unit.value_or("")});
  if (v != variables_.end()) queue(l, msg::object_value(request, v->second.value));
}

void FakeSimulator::queue(Link& l, Bytes message) {
  // The queue has no bound; only live mode's burst cap limits how much periodic data piles up.
  l.outbound.push_back(std::move(message));
}

// --- Faults ---

void FakeSimulator::refuse_open(HResult code) {
  std::lock_guard lk(mu_);
  refuse_open_ = code;
}

void FakeSimulator::open_without_handle(bool on) {
  std::lock_guard lk(mu_);
  open_without_handle_ = on;
}

void FakeSimulator::fail_next(Call call, HResult code) {
  std::lock_guard lk(mu_);
  fail_next_[call] = code;
}

void FakeSimulator::quit() {
  std::lock_guard lk(mu_);
  // Queues the message but keeps every link open; the handles stay valid until each is closed.
  for (auto& [id, l] : links_) queue(l, msg::quit());
}

void FakeSimulator::push_raw(Bytes message, std::string_view client) {
  std::lock_guard lk(mu_);
  // An empty `client` matches every link, including those opened with a null name, which are
  // stored under an empty client.
  for (auto& [id, l] : links_)
    if (client.empty() || l.client == client) queue(l, message);
}

// --- Observation ---

std::vector<FakeSimulator::CallRecord> FakeSimulator::calls(bool with_dispatch) const {
  std::lock_guard lk(mu_);
  std::vector<CallRecord> out;
  // GetNextDispatch is left out by default, because clients poll it and it would swamp the log.
  for (const auto& c : calls_)
    if (with_dispatch || c.call != Call::GetNextDispatch) out.push_back(c);
  return out;
}

std::vector<std::string> FakeSimulator::call_texts(bool with_dispatch) const {
  std::vector<std::string> out;
  // Works on the copy that calls() returns, so the mutex is already released here.
  for (auto& c : calls(with_dispatch)) out.push_back(std::move(c.text));
  return out;
}

void FakeSimulator::clear_calls() {
  std::lock_guard lk(mu_);
  calls_.clear();
}

std::size_t FakeSimulator::open_handles() const {
  std::lock_guard lk(mu_);
  // Counts live links only; an open refused, failed or made without a handle adds none.
  return links_.size();
}

std::size_t FakeSimulator::queued(std::string_view client) const {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (const auto& [id, l] : links_)
    if (client.empty() || l.client == client) n += l.outbound.size();
  return n;
}

// --- Helpers ---

FakeSimulator::Link* FakeSimulator::link(Handle h) {
  auto it = links_.find(id_of(h));
  return it == links_.end() ? nullptr : &it->second;
}

// Callers consult this only after the handle resolves. A call on an unknown handle therefore
// leaves the armed failure in place for the next call on a known one.
std::optional<FakeSimulator::HResult> FakeSimulator::take_failure(Call call) {
  auto it = fail_next_.find(call);
  if (it == fail_next_.end()) return std::nullopt;
  HResult code = it->second;
  fail_next_.erase(it);
  return code;
}

std::uint32_t FakeSimulator::send_packet(Link& l) {
  // Packet ids start at 1 on each link, and a failed call never takes one.
  return ++l.packets;
}

void FakeSimulator::log(Call call, Handle h, HResult result, std::uint32_t packet, std::string text,
                        Bytes data) {
  calls_.push_back({call, id_of(h), result, packet, std::move(text), std::move(data)});
}

// --- simconnect::Api ---

sc::Api::OpenReply FakeSimulator::open(const char* name, std::uintptr_t window,
                                       std::uint32_t user_event, std::uintptr_t event_handle,
                                       std::uint32_t config_index) {
  std::lock_guard lk(mu_);
  std::string text = fmt::format("Open({}, {}, {}, {}, {})", quoted(name), window, user_event,
                                 event_handle, config_index);
  HResult result = 0;
  // A fail_next failure takes precedence over refuse_open.
  if (auto f = take_failure(Call::Open))
    result = *f;
  else if (refuse_open_ != 0)
    result = refuse_open_;
  // Without a handle no link exists, so no open message is queued, even when the result is 0.
  if (result != 0 || open_without_handle_) {
    log(Call::Open, Handle{0}, result, 0, std::move(text));
    return {result, std::nullopt};
  }
  // Handle ids count up from 1 and are never reused after close.
  std::uint64_t id = next_handle_++;
  Link& l = links_[id];
  l.client = name == nullptr ? "" : name;
  // The open message is queued first on the new link, so the first dispatch returns it.
  queue(l, msg::open(application_, major_));
  log(Call::Open, Handle{0}, 0, 0, std::move(text));
  return {0, Handle{id}};
}

FakeSimulator::HResult FakeSimulator::add_to_data_definition(Handle h, std::uint32_t definition,
                                                             const char* name, const char* unit,
                                                             std::uint32_t datum_type,
                                                             float epsilon,
                                                             std::uint32_t datum_id) {
  std::lock_guard lk(mu_);
  std::string text =
      fmt::format("AddToDataDefinition({}, {}, {}, {}, {}, {}, {:#x})", id_of(h), definition,
                  quoted(name), quoted(unit), datum_type, epsilon, datum_id);
  Link* l = link(h);
  HResult result = l == nullptr ? sc::kFail : take_failure(Call::AddToDataDefinition).value_or(0);
  if (result != 0) {
    log(Call::AddToDataDefinition, h, result, 0, std::move(text));
    return result;
  }
  // The packet is counted before the name check, so the later exception refers to this call's
  // packet id.
  std::uint32_t packet = send_packet(*l);
  Datum d{name, unit ? std::optional<std::string>(unit) : std::nullopt, datum_type};
  // Known means a TITLE string, or a variable that already exists with exactly this name and unit.
  // An unknown datum is still added to the definition, and fire later finds nothing for it.
  bool known = (datum_type == sc::kTypeString256 && d.name == "TITLE") ||
               variables_.count({d.name, d.unit.value_or("")}) != 0;
  // Like the simulator: the call succeeds and the complaint comes later.
  if (!known) queue(*l, msg::exception(kExceptionNameUnrecognized, packet, 3));
  l->definitions[definition].push_back(std::move(d));
  log(Call::AddToDataDefinition, h, 0, packet, std::move(text));
  return 0;
}

FakeSimulator::HResult FakeSimulator::request_data_on_sim_object(
    Handle h, std::uint32_t request, std::uint32_t definition, std::uint32_t object,
    std::uint32_t period, std::uint32_t flags, std::uint32_t origin, std::uint32_t interval,
    std::uint32_t limit) {
  std::lock_guard lk(mu_);
  std::string text =
      fmt::format("RequestDataOnSimObject({}, {}, {}, {}, {}, {:#x}, {}, {}, {})", id_of(h),
                  request, definition, object, period, flags, origin, interval, limit);
  Link* l = link(h);
  HResult result =
      l == nullptr ? sc::kFail : take_failure(Call::RequestDataOnSimObject).value_or(0);
  if (result != 0) {
    log(Call::RequestDataOnSimObject, h, result, 0, std::move(text));
    return result;
  }
  std::uint32_t packet = send_packet(*l);
  // Erasing first lets a new request replace an old one with the same id, and a NEVER request then
  // just cancels it. A ONCE entry already pending is not removed.
  l->requests.erase(request);
  if (period == sc::kPeriodOnce)
    l->once.emplace_back(request, definition);
  else if (period != sc::kPeriodNever)
    l->requests[request] = Request{definition, period, interval, frame_ + 1};
  log(Call::RequestDataOnSimObject, h, 0, packet, std::move(text));
  return 0;
}

sc::Api::DispatchReply FakeSimulator::get_next_dispatch(Handle h) {
  std::lock_guard lk(mu_);
  Link* l = link(h);
  HResult result = l == nullptr ? sc::kFail : take_failure(Call::GetNextDispatch).value_or(0);
  // The dispatch is logged before the result is checked, so failed dispatches appear in the log
  // too.
  log(Call::GetNextDispatch, h, result, 0, fmt::format("GetNextDispatch({})", id_of(h)));
  if (result != 0) return {result, {}};
  // The previous message is gone now: a reader that kept it fails under ASan.
  l->handed_out.reset();
  if (live_) {
    auto elapsed = std::chrono::steady_clock::now() - live_since_;
    // For example, 2500 ms at 30 fps makes 75 frames due. At most 600 are stepped, yet
    // live_frames_ still becomes `due`, so frames beyond the burst are dropped, not kept for
    // later.
    auto due = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() * fps_ / 1000);
    if (due > live_frames_) {
      step_frames(std::min(due - live_frames_, kLiveFrameBurst));
      live_frames_ = due;
    }
  }
  // ONCE requests fire only on this handle and queue behind any older messages.
  for (auto [request, definition] : l->once) fire(*l, request, definition);
  l->once.clear();
  // An empty queue returns kFail with an empty span, and the previous buffer has already been
  // freed.
  if (l->outbound.empty()) return {sc::kFail, {}};
  Bytes next = std::move(l->outbound.front());
  l->outbound.pop_front();
  // The buffer is allocated at exactly the message's length; a zero-length message gets an empty
  // allocation and skips the copy.
  l->handed_out.reset(new std::byte[next.size()]);
  if (!next.empty()) std::memcpy(l->handed_out.get(), next.data(), next.size());
  return {0, std::span<const std::byte>(l->handed_out.get(), next.size())};
}

FakeSimulator::HResult FakeSimulator::close(Handle h) {
  std::lock_guard lk(mu_);
  std::string text = fmt::format("Close({})", id_of(h));
  // Any messages still queued on the link are discarded with it.
  HResult result = link(h) == nullptr ? sc::kFail : take_failure(Call::Close).value_or(0);
  // A failed close still ends the link on our side: the handle is gone.
  links_.erase(id_of(h));
  log(Call::Close, h, result, 0, std::move(text));
  return result;
}

FakeSimulator::HResult FakeSimulator::map_client_event_to_sim_event(Handle h, std::uint32_t event,
                                                                    const char* name) {
  std::lock_guard lk(mu_);
  std::string text =
      fmt::format("MapClientEventToSimEvent({}, {}, {})", id_of(h), event, quoted(name));
  Link* l = link(h);
  HResult result =
      l == nullptr ? sc::kFail : take_failure(Call::MapClientEventToSimEvent).value_or(0);
  // Only records the call and counts a packet; nothing in the model changes.
  std::uint32_t packet = result == 0 ? send_packet(*l) : 0;
  log(Call::MapClientEventToSimEvent, h, result, packet, std::move(text));
  return result;
}

FakeSimulator::HResult FakeSimulator::transmit_client_event(Handle h, std::uint32_t object,
                                                            std::uint32_t event, std::uint32_t data,
                                                            std::uint32_t group,
                                                            std::uint32_t flags) {
  std::lock_guard lk(mu_);
  std::string text = fmt::format("TransmitClientEvent({}, {}, {}, {}, {}, {:#x})", id_of(h), object,
                                 event, data, group, flags);
  Link* l = link(h);
  HResult result = l == nullptr ? sc::kFail : take_failure(Call::TransmitClientEvent).value_or(0);
  // Likewise only recorded and counted; no event reaches the model or any other link.
  std::uint32_t packet = result == 0 ? send_packet(*l) : 0;
  log(Call::TransmitClientEvent, h, result, packet, std::move(text));
  return result;
}

FakeSimulator::HResult FakeSimulator::set_data_on_sim_object(
    Handle h, std::uint32_t definition, std::uint32_t object, std::uint32_t flags,
    std::uint32_t count, std::uint32_t unit_size, std::span<const std::byte> data) {
  std::lock_guard lk(mu_);
  std::string text =
      fmt::format("SetDataOnSimObject({}, {}, {}, {:#x}, {}, {}, [{} bytes])", id_of(h), definition,
                  object, flags, count, unit_size, data.size());
  // The buffer is copied before any check, so a failed call still logs the bytes it was given.
  Bytes copy(data.begin(), data.end());
  Link* l = link(h);
  HResult result = l == nullptr ? sc::kFail : take_failure(Call::SetDataOnSimObject).value_or(0);
  if (result != 0) {
    log(Call::SetDataOnSimObject, h, result, 0, std::move(text), std::move(copy));
    return result;
  }
  std::uint32_t packet = send_packet(*l);
  auto def = l->definitions.find(definition);
  // Reads the first 8 bytes as a double for the first datum, whatever the count, unit size or
  // datum type. A short buffer, an unknown definition or an unknown variable leaves the call
  // returning 0 with no effect.
  if (def != l->definitions.end() && !def->second.empty() && data.size() >= sizeof(double)) {
    const Datum& d = def->second.front();
    auto v = variables_.find({d.name, d.unit.value_or("")});
    if (v != variables_.end()) {
      switch (v->second.mode) {
        case SetMode::Accept:
          std::memcpy(&v->second.value, data.data(), sizeof(double));
          break;
        case SetMode::Ignore:
          break;
        case SetMode::Exception:
          // The value stays unchanged, and the exception refers to this call's packet.
          queue(*l, msg::exception(v->second.code, packet, 0));
          break;
      }
    }
  }
  log(Call::SetDataOnSimObject, h, 0, packet, std::move(text), std::move(copy));
  return 0;
}

sc::Api::PacketReply FakeSimulator::get_last_sent_packet_id(Handle h) {
  std::lock_guard lk(mu_);
  Link* l = link(h);
  HResult result = l == nullptr ? sc::kFail : take_failure(Call::GetLastSentPacketID).value_or(0);
  // Reports the latest packet counted without counting one itself; it is 0 before any packet is
  // sent.
  std::uint32_t packet = result == 0 ? l->packets : 0;
  log(Call::GetLastSentPacketID, h, result, 0, fmt::format("GetLastSentPacketID({})", id_of(h)));
  return {result, packet};
}

FakeSimulator::HResult FakeSimulator::enumerate_input_events(Handle h, std::uint32_t request) {
  std::lock_guard lk(mu_);
  std::string text = fmt::format("EnumerateInputEvents({}, {})", id_of(h), request);
  Link* l = link(h);
  HResult result = l == nullptr ? sc::kFail : take_failure(Call::EnumerateInputEvents).value_or(0);
  if (result != 0) {
    log(Call::EnumerateInputEvents, h, result, 0, std::move(text));
    return result;
  }
  std::uint32_t packet = send_packet(*l);
  // Pages of `entries_per_page_`; the total written in each is the number
  // of input events listed (one empty page when there are none).
  std::size_t per_page = entries_per_page_;
  auto total = static_cast<std::uint32_t>(input_events_.size());
  // For example, 45 events at 20 per page make (45 + 19) / 20 = 3 pages, holding entries 0–19,
  // 20–39 and 40–44. Each page declares its own entry count, is numbered 0 to 2 and carries 45 as
  // the total.
  std::size_t pages = std::max<std::size_t>(1, (input_events_.size() + per_page - 1) / per_page);
  for (std::size_t p = 0; p < pages; ++p) {
    std::vector<msg::PageEntry> entries;
    for (std::size_t i = p * per_page; i < input_events_.size() && i < (p + 1) * per_page; ++i)
      entries.push_back({input_events_[i].name, input_events_[i].hash, input_events_[i].type});
    queue(*l,
          msg::input_page(entries, total, std::nullopt, static_cast<std::uint32_t>(p), request));
  }
  log(Call::EnumerateInputEvents, h, 0, packet, std::move(text));
  return 0;
}

FakeSimulator::HResult FakeSimulator::get_input_event(Handle h, std::uint32_t request,
                                                      std::uint64_t hash) {
  std::lock_guard lk(mu_);
  std::string text = fmt::format("GetInputEvent({}, {}, {:#x})", id_of(h), request, hash);
  Link* l = link(h);
  HResult result = l == nullptr ? sc::kFail : take_failure(Call::GetInputEvent).value_or(0);
  if (result != 0) {
    log(Call::GetInputEvent, h, result, 0, std::move(text));
    return result;
  }
  std::uint32_t packet = send_packet(*l);
  auto e = std::find_if(input_events_.begin(), input_events_.end(),
                        [&](const InputEvent& x) { return x.hash == hash; });
  // An unknown hash still returns 0; the failure arrives only as a queued exception tied to this
  // packet.
  if (e == input_events_.end())
    queue(*l, msg::exception(kExceptionUnknownInput, packet, 2));
  else
    queue(*l, msg::input_answer(request, e->type, e->value));
  log(Call::GetInputEvent, h, 0, packet, std::move(text));
  return 0;
}

FakeSimulator::HResult FakeSimulator::set_input_event(Handle h, std::uint64_t hash,
                                                      std::span<const std::byte> value) {
  std::lock_guard lk(mu_);
  std::string text =
      fmt::format("SetInputEvent({}, {:#x}, [{} bytes])", id_of(h), hash, value.size());
  Bytes copy(value.begin(), value.end());
  Link* l = link(h);
  HResult result = l == nullptr ? sc::kFail : take_failure(Call::SetInputEvent).value_or(0);
  if (result != 0) {
    log(Call::SetInputEvent, h, result, 0, std::move(text), std::move(copy));
    return result;
  }
  std::uint32_t packet = send_packet(*l);
  auto e = std::find_if(input_events_.begin(), input_events_.end(),
                        [&](const InputEvent& x) { return x.hash == hash; });
  if (e == input_events_.end()) {
    queue(*l, msg::exception(kExceptionUnknownInput, packet, 1));
  } else if (value.size() >= sizeof(double)) {
    std::memcpy(&e->value, value.data(), sizeof(double));
    // Change notices go to every subscribed link, the caller's own included, and each is queued
    // behind that link's older messages.
    for (auto& [id, other] : links_)
      if (other.subscriptions.count(hash) != 0)
        queue(other, msg::input_change(hash, e->type, e->value));
  }
  log(Call::SetInputEvent, h, 0, packet, std::move(text), std::move(copy));
  return 0;
}

FakeSimulator::HResult FakeSimulator::subscribe_input_event(Handle h, std::uint64_t hash) {
  std::lock_guard lk(mu_);
  std::string text = fmt::format("SubscribeInputEvent({}, {:#x})", id_of(h), hash);
  Link* l = link(h);
  HResult result = l == nullptr ? sc::kFail : take_failure(Call::SubscribeInputEvent).value_or(0);
  std::uint32_t packet = 0;
  if (result == 0) {
    packet = send_packet(*l);
    // The hash is not checked against the known events. The set collapses repeated subscriptions,
    // and the subscription ends when the link closes.
    l->subscriptions.insert(hash);
  }
  log(Call::SubscribeInputEvent, h, result, packet, std::move(text));
  return result;
}

}  // namespace vantrel::testing
