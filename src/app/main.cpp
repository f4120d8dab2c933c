#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/CVantrelApp.h"
#include "pages/GuiMessages.h"

namespace {

bool hasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // The two questions a program answers before it opens a window.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("quillmarsh %s\n", QM_VERSION);
      return 0;
    }
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::printf(
          "usage: quillmarsh [--version] [--help]\n"
          "Opens the recovery wizard: choose a disk image, a volume and a mode, then\n"
          "browse, search and save its files. quillmarsh-cli does the same without a\n"
          "window (see man quillmarsh-cli).\n");
      return 0;
    }
  }
  // Without a display Qt would abort; say so plainly instead (unless a
  // platform is asked for on the command line).
  bool platformAsked = false;
  for (int i = 1; i < argc; ++i) platformAsked = platformAsked || std::strcmp(argv[i], "-platform") == 0;
  if (!hasDisplay() && !platformAsked) {
    std::fprintf(stderr,
                 "quillmarsh: no display to open the wizard on (DISPLAY is not set);\n"
                 "quillmarsh-cli does the same work without a window\n");
    return 1;
  }
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Quillmarsh"));
  qm::gui::installGuiMessageHandler();
  return qm::gui::theApp().initInstance();
}
