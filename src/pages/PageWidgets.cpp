/*
 * Implements the shared page helpers. postTo hands work to a QObject's thread, and PageProgress
 * uses it to carry a worker's range, position and status onto the page's bar and status line.
 * PausableProgress wraps another sink so each report first blocks while paused. The folder helpers
 * keep the last chosen folder in QSettings under the Quillmarsh organisation and application.
 */
#include "pages/PageWidgets.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QSettings>
#include <QMetaObject>
#include <QThread>
#include <QVBoxLayout>

#include <limits>

namespace qm::gui {

// A null target drops f. On the target's own thread f runs at once, before postTo returns;
// otherwise it is queued to that thread's event loop, and the guard skips it if the target was
// destroyed before it ran.
void postTo(QObject* target, std::function<void()> f) {
  if (!target) return;
  if (QThread::currentThread() == target->thread()) {
    f();
    return;
  }
  QPointer<QObject> guard(target);
  QMetaObject::invokeMethod(
      target, [guard, f = std::move(f)] {
        if (guard) f();
      },
      Qt::QueuedConnection);
}

// No margins or spacing, so the two 18 by 12 arrows stack into one narrow column; their clicks are
// passed on as up() and down().
UpDown::UpDown(QWidget* parent) : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  upButton = new QToolButton(this);
  upButton->setArrowType(Qt::UpArrow);
  upButton->setFixedSize(18, 12);
  downButton = new QToolButton(this);
  downButton->setArrowType(Qt::DownArrow);
  downButton->setFixedSize(18, 12);
  column->addWidget(upButton);
  column->addWidget(downButton);
  connect(upButton, &QToolButton::clicked, this, &UpDown::up);
  connect(downButton, &QToolButton::clicked, this, &UpDown::down);
}

// Doubles the scale until the maximum fits an int: for a maximum of 2^33 the scale goes 2, 4, 8,
// giving a bar top of 1073741824. progressPos divides by the same scale.
void PageProgress::progressRange(uint64_t minimum, uint64_t maximum) {
  scale = 1;
  while (maximum / scale > static_cast<uint64_t>(std::numeric_limits<int>::max())) scale *= 2;
  const int lo = static_cast<int>(minimum / scale), hi = static_cast<int>(maximum / scale);
  QPointer<QProgressBar> b = bar;
  postTo(page, [b, lo, hi] {
    if (b) b->setRange(lo, hi);
  });
}

void PageProgress::progressPos(uint64_t position) {
  const int value = static_cast<int>(position / scale);
  QPointer<QProgressBar> b = bar;
  postTo(page, [b, value] {
    if (b) b->setValue(value);
  });
}

void PageProgress::status(const std::string& text) {
  QPointer<QLabel> s = statusLine;
  const QString t = QString::fromStdString(text);
  postTo(page, [s, t] {
    if (s) s->setText(t);
  });
}

void PausableProgress::waitWhilePaused() {
  std::unique_lock<std::mutex> lock(mutex);
  // Blocks the reporting thread, with the mutex released while waiting, until resume() clears the
  // flag; when not paused it returns at once.
  resumed.wait(lock, [this] { return !isPaused; });
}

void PausableProgress::progressRange(uint64_t minimum, uint64_t maximum) {
  waitWhilePaused();
  inner.progressRange(minimum, maximum);
}

void PausableProgress::progressPos(uint64_t position) {
  waitWhilePaused();
  inner.progressPos(position);
}

void PausableProgress::status(const std::string& text) {
  waitWhilePaused();
  inner.status(text);
}

void PausableProgress::pause() {
  std::lock_guard<std::mutex> lock(mutex);
  isPaused = true;
}

void PausableProgress::resume() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    isPaused = false;
  }
  // The flag changes under the lock, and waiters are woken after it is released.
  resumed.notify_all();
}

bool PausableProgress::paused() const {
  std::lock_guard<std::mutex> lock(mutex);
  return isPaused;
}

QString rememberedFolder(const char* key) {
  QSettings settings(QStringLiteral("Quillmarsh"), QStringLiteral("Quillmarsh"));
  return settings.value(QString::fromUtf8(key)).toString();
}

void rememberFolder(const char* key, const QString& chosen, bool isFile) {
  if (chosen.isEmpty()) return;
  QSettings settings(QStringLiteral("Quillmarsh"), QStringLiteral("Quillmarsh"));
  settings.setValue(QString::fromUtf8(key), isFile ? QFileInfo(chosen).absolutePath() : chosen);
}

}  // namespace qm::gui
