/*
 * Sends every panic report through one replaceable hook that a mutex guards. panic(),
 * record_exception() and the terminate handler each build a PanicInfo, holding the thread label
 * and a file:line:column location, and hand it to record_panic(). A Panic exception marks a fault
 * that was already reported, so record_exception() and on_terminate() skip it and nothing is
 * reported twice. Thread names sit in a thread_local that feeds those labels, and are also passed
 * to the OS.
 */
#include "rt/panic.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <mutex>

namespace vantrel::rt {
namespace {

std::mutex g_hook_mu;
PanicHook& hook_slot() {
  // A function-local static, so the default hook is in place before the first use whatever the
  // static initialisation order.
  static PanicHook hook = default_panic_report;
  return hook;
}

thread_local std::string t_thread_name;

std::terminate_handler g_previous_terminate = nullptr;
std::once_flag g_terminate_once;

void on_terminate() {
  PanicInfo info;
  info.thread = thread_label();
  // This is on_terminate's own location, not where the exception was thrown.
  info.location = location_text(std::source_location::current());
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const Panic& p) {
      // Already recorded where it was raised.
      if (g_previous_terminate) g_previous_terminate();
      std::abort();
    } catch (const std::exception& ex) {
      info.message = ex.what();
    } catch (...) {
      info.message = "unknown exception";
    }
  } else {
    info.message = "std::terminate called";
  }
  record_panic(info);
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

}  // namespace

PanicHook replace_panic_hook(PanicHook hook) {
  std::lock_guard lk(g_hook_mu);
  // An empty hook falls back to the default, so record_panic always has a callable.
  PanicHook previous = std::move(hook_slot());
  hook_slot() = hook ? std::move(hook) : PanicHook(default_panic_report);
  return previous;
}

void record_panic(const PanicInfo& info) {
  PanicHook hook;
  {
    std::lock_guard lk(g_hook_mu);
    // Copied under the lock and called outside it, so a hook that itself calls replace_panic_hook
    // or record_panic does not deadlock.
    hook = hook_slot();
  }
  hook(info);
}

std::string describe(const PanicInfo& info) {
  std::string out = "panicked at " + info.location;
  if (info.message) {
    out += ":\n";
    out += *info.message;
  }
  return out;
}

void default_panic_report(const PanicInfo& info) {
  std::string line = "thread '" + info.thread + "' " + describe(info) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string location_text(const std::source_location& loc) {
  return std::string(loc.file_name()) + ":" + std::to_string(loc.line()) + ":" +
         std::to_string(loc.column());
}

void panic(std::string message, std::source_location loc) {
  PanicInfo info{thread_label(), location_text(loc), std::nullopt};
  // An empty message leaves message absent, so the report reads "thread 'main' panicked at
  // a.cpp:3:5" with no trailing colon.
  if (!message.empty()) info.message = message;
  record_panic(info);
  throw Panic(std::move(message), info.location);
}

void record_exception(std::exception_ptr e, std::source_location loc) {
  if (!e) return;
  PanicInfo info{thread_label(), location_text(loc), std::nullopt};
  try {
    std::rethrow_exception(e);
  } catch (const Panic&) {
    return;
  } catch (const std::exception& ex) {
    if (*ex.what() != '\0') info.message = ex.what();
  } catch (...) {
    info.message = "unknown exception";
  }
  record_panic(info);
}

void install_terminate_handler() {
  // call_once stops a second install from saving on_terminate as its own predecessor and looping.
  std::call_once(g_terminate_once, [] { g_previous_terminate = std::set_terminate(on_terminate); });
}

void set_thread_name(const std::string& name) {
  t_thread_name = name;
  // The kernel refuses names of 16 bytes or more.
  std::string os_name = name.substr(0, 15);
  pthread_setname_np(pthread_self(), os_name.c_str());
}

std::string thread_label() {
  if (!t_thread_name.empty()) return t_thread_name;
  // On Linux only the main thread has a thread id equal to the process id.
  if (static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid()) return "main";
  return "unnamed";
}

}  // namespace vantrel::rt
