// Message boxes.
//
// Every message the program shows to the user goes through messageBox(), whose
// handler is installed by the front end: the GUI shows a dialog titled
// "Quillmarsh", the command-line tool prints to stderr, and tests record the
// text and answer questions themselves.
#pragma once

#include <functional>
#include <string>

namespace qm {

enum class MessageIcon { Information, Question, Warning, Error, None };
enum class MessageButtons { Ok, YesNo };
enum class MessageAnswer { Ok, Yes, No };

using MessageHandler =
    std::function<MessageAnswer(const std::string& text, MessageIcon icon, MessageButtons buttons)>;

// Shows text and returns the user's answer. Without a handler the text goes to
// stderr and questions are answered No.
MessageAnswer messageBox(const std::string& text, MessageIcon icon = MessageIcon::Information,
                         MessageButtons buttons = MessageButtons::Ok);

// Installs handler and returns the one it replaces. An empty handler restores
// the default.
MessageHandler setMessageHandler(MessageHandler handler);

}  // namespace qm
