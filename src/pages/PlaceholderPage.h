// Stands in for a page that is not built yet: it says so plainly and offers
// Back.
#pragma once

#include "pages/WizardPage.h"

namespace qm::gui {

class PlaceholderPage : public WizardPage {
  Q_OBJECT

 public:
  PlaceholderPage(WizardState& state, QWidget* parent, const QString& what);
};

}  // namespace qm::gui
