/*
 * Keeps one reader pointer per thread, so a lookup sees only what that same thread set.
 */
#include "HttpTransport/CallerReads.h"

namespace network {
namespace transport {
namespace {

thread_local caller_reader* t_reader = nullptr;

}  // namespace

caller_reader* this_thread_caller_reader() { return t_reader; }

void set_this_thread_caller_reader(caller_reader* reader) { t_reader = reader; }

}  // namespace transport
}  // namespace network
