/*
 * Builds a page naming what is not built yet, with Help and Back (ids 1326 and 1051, as the other
 * pages use); Back returns to the parent page or hides, then frees this page.
 */
#include "pages/PlaceholderPage.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace qm::gui {

PlaceholderPage::PlaceholderPage(WizardState& state_, QWidget* parent, const QString& what)
    : WizardPage(state_, parent) {
  auto* text = new QLabel(what + QStringLiteral(" is not built yet. Press Back to return."), this);
  text->setWordWrap(true);
  contentLayout()->addWidget(text);
  contentLayout()->addStretch(1);
  addNavigation(1326, 1051, 0, 0);
  connect(backButton, &QPushButton::clicked, this, [this] {
    if (parentWidget()) switchPage(this, parentWidget());
    else hide();
    deleteLater();
  });
}

}  // namespace qm::gui
