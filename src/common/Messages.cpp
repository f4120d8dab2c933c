/*
 * Routes each message to the installed handler, or prints it to stderr when none is set.
 * messageBox copies the handler under the mutex and calls the copy after unlocking, so a dialog
 * waiting for an answer never holds the lock.
 */
#include "common/Messages.h"

#include <cstdio>
#include <mutex>
#include <utility>

namespace qm {
namespace {

std::mutex handlerMutex;
MessageHandler& currentHandler() {
  static MessageHandler handler;
  return handler;
}

}  // namespace

MessageAnswer messageBox(const std::string& text, MessageIcon icon, MessageButtons buttons) {
  MessageHandler handler;
  {
    std::lock_guard<std::mutex> lock(handlerMutex);
    handler = currentHandler();
  }
  if (handler) return handler(text, icon, buttons);
  std::fprintf(stderr, "Quillmarsh: %s\n", text.c_str());
  return buttons == MessageButtons::YesNo ? MessageAnswer::No : MessageAnswer::Ok;
}

MessageHandler setMessageHandler(MessageHandler handler) {
  std::lock_guard<std::mutex> lock(handlerMutex);
  // Returns the old handler, so a caller can restore it later.
  return std::exchange(currentHandler(), std::move(handler));
}

}  // namespace qm
