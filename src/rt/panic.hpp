// Panics: faults that end a task or a thread. Every panic is recorded once
// through the process-wide panic hook (the crash log installs its own), then
// the task's or thread's outcome says so. Panics are not error handling.
//
// Thread-safe: hooks may be replaced and called from any thread.
#pragma once

#include <functional>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>

namespace vantrel::rt {

struct PanicInfo {
  std::string thread;                  // thread label: its name, "main" or "unnamed"
  std::string location;                // file:line:column
  std::optional<std::string> message;  // absent when the panic carries no text
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Installs `hook` and returns the one it replaces (never empty: the first is
// the default report on standard error).
PanicHook replace_panic_hook(PanicHook hook);

// Runs the current hook.
void record_panic(const PanicInfo& info);

// The default report: "thread '{name}' panicked at {location}:\n{message}" on stderr.
void default_panic_report(const PanicInfo& info);

// "panicked at {location}" plus ":\n{message}" when there is a message.
std::string describe(const PanicInfo& info);

std::string location_text(const std::source_location& loc);

// An exception that has already been recorded as a panic.
class Panic : public std::runtime_error {
 public:
  Panic(std::string message, std::string location)
      : std::runtime_error(std::move(message)), location_(std::move(location)) {}
  const std::string& location() const { return location_; }

 private:
  std::string location_;
};

// Records a panic at the call site, then throws Panic.
[[noreturn]] void panic(std::string message,
                        std::source_location loc = std::source_location::current());

// Records an exception caught at `loc` unless it is an already recorded Panic.
void record_exception(std::exception_ptr e,
                      std::source_location loc = std::source_location::current());

// Installs a std::terminate handler that records a panic, then runs the
// previous terminate handler. Idempotent.
void install_terminate_handler();

// Thread names. The name is kept in a thread_local of any length; the OS gets
// the first 15 bytes.
void set_thread_name(const std::string& name);
// The current thread's name, or "main" for the unnamed main thread, else "unnamed".
std::string thread_label();

}  // namespace vantrel::rt
