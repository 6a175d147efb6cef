/*
 * Turns a caught exception into text, either a fixed literal or the exception's own what(), for
 * report_callback_exception to print and for exception_text to copy into a string.
 */
#include "core/c_callback.hpp"

#include <cstdio>
#include <new>

namespace qelvane {
namespace {

const char* what_of(const std::exception_ptr& error) noexcept {
  if (!error) return "unknown exception";
  try {
    // Rethrowing is the only way to learn the exception's type. bad_alloc is caught first so that
    // it gets its own text.
    std::rethrow_exception(error);
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown exception";
}

}  // namespace

void report_callback_exception(const char* where) noexcept {
  std::fprintf(stderr, "qelvane: %s: %s\n", where, what_of(std::current_exception()));
  std::fflush(stderr);
}

std::string exception_text(const std::exception_ptr& error) { return what_of(error); }

}  // namespace qelvane
