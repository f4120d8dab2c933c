// Small pieces the pages share: controls named by id, an up-down pair, and
// a progress sink that carries a worker's reports onto the page's thread.
#pragma once

#include <QString>

#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QToolButton>
#include <QWidget>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "common/Sinks.h"

namespace qm::gui {

template <typename T>
T* named(T* widget, int id) {
  widget->setObjectName(QString::number(id));
  return widget;
}

// Runs f on the thread of target, later; nothing happens once target is gone.
void postTo(QObject* target, std::function<void()> f);

// The up and down arrows beside a number edit.
class UpDown : public QWidget {
  Q_OBJECT
 public:
  explicit UpDown(QWidget* parent);
  QToolButton* upButton;
  QToolButton* downButton;
 signals:
  void up();
  void down();
};

// Progress and status of a worker, shown by a page's bar and status line.
// Safe to call from any thread; the page must outlive the worker.
class PageProgress final : public ProgressSink {
 public:
  PageProgress(QWidget* owner, QProgressBar* progressBar, QLabel* status)
      : page(owner), bar(progressBar), statusLine(status) {}
  void progressRange(uint64_t minimum, uint64_t maximum) override;
  void progressPos(uint64_t position) override;
  void status(const std::string& text) override;

 private:
  QPointer<QWidget> page;
  QPointer<QProgressBar> bar;
  QPointer<QLabel> statusLine;
  // The bar holds an int; large ranges are scaled.
  uint64_t scale = 1;
};

// A worker's reports that wait while the user has paused it: the worker
// stops at its next report, which is where it also looks at its stop flag.
class PausableProgress final : public ProgressSink {
 public:
  explicit PausableProgress(ProgressSink& reports) : inner(reports) {}
  void progressRange(uint64_t minimum, uint64_t maximum) override;
  void progressPos(uint64_t position) override;
  void status(const std::string& text) override;
  void pause();
  void resume();
  bool paused() const;

 private:
  void waitWhilePaused();
  ProgressSink& inner;
  mutable std::mutex mutex;
  std::condition_variable resumed;
  bool isPaused = false;
};

// The folder the user last chose images or output in, kept between runs
// (QSettings); empty the first time. Only the file dialogs use them.
QString rememberedFolder(const char* key);
// Keeps the folder of a chosen file or folder under key ("" is not kept).
void rememberFolder(const char* key, const QString& chosen, bool isFile);

}  // namespace qm::gui
