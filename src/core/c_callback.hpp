#pragma once
// Functions that C code calls back (libcurl, GLib, GTK, WebKit, thread entries) must never let an
// exception unwind into it: that ends the process. Under memory pressure any allocation may throw.
#include <exception>
#include <string>
#include <type_traits>
#include <utility>

namespace qelvane {

// Writes "qelvane: <where>: <what>" on standard error for the exception being handled. Call it only
// inside a catch block; it allocates nothing.
void report_callback_exception(const char* where) noexcept;

// The error text of a caught exception: "out of memory" for std::bad_alloc, what() otherwise.
std::string exception_text(const std::exception_ptr& error);

// Runs `fn`; a stray exception is reported and `failed` is the answer.
template <class R, class F>
R guard_callback(const char* where, R failed, F&& fn) noexcept {
  try {
    return std::forward<F>(fn)();
  } catch (...) {
    report_callback_exception(where);
    return failed;
  }
}

template <class F>
  requires std::is_void_v<std::invoke_result_t<F>>
void guard_callback(const char* where, F&& fn) noexcept {
  try {
    std::forward<F>(fn)();
  } catch (...) {
    report_callback_exception(where);
  }
}

}  // namespace qelvane
