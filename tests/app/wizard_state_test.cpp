/*
 * Checks WizardState: which values initInstance resets, that installing a reader destroys the one
 * it replaces, and that virtualDiskSectors is set however the installed reader gets opened.
 * Tracked writes its destruction into a shared log, so the tests can see when each reader dies.
 */
#include <gtest/gtest.h>

#include "app/WizardState.h"
#include "image/ImageProbe.h"
#include "support/TempDir.h"

namespace qm {
namespace {

// A reader that notes when it is destroyed.
struct Tracked : readWriteInterface {
  std::vector<std::string>* log;
  std::string name;
  Tracked(std::vector<std::string>* l, std::string n) : log(l), name(std::move(n)) {}
  ~Tracked() override { log->push_back("destroyed " + name); }
  bool openSource(std::unique_ptr<ByteSource>) override { return false; }
  Mapping map(uint64_t, uint64_t maxLength, bool) override { return Mapping{BlockStatus::Zero, nullptr, 0, nullptr, maxLength, 0}; }
};

TEST(WizardState, StartUpValues) {
  WizardState state;
  state.searchPattern = "x";
  state.driveFormatted = true;
  state.virtualDiskSectors = 9;
  // The fields are set first so the checks below show initInstance clears them rather than leaving
  // defaults.
  state.initInstance();
  EXPECT_EQ(state.rootTreeCaption, "ROOT");
  EXPECT_EQ(state.virtualDiskSectors, 0u);
  EXPECT_FALSE(state.driveFormatted);
  EXPECT_TRUE(state.searchPattern.empty());
  EXPECT_EQ(state.imageChosen, 0);
  EXPECT_FALSE(state.currentReader);
}

TEST(WizardState, ANewReaderReplacesTheOldOneWhichIsDestroyedFirst) {
  std::vector<std::string> log;
  WizardState state;
  state.installReader(std::make_unique<Tracked>(&log, "first"));
  log.push_back("installing second");
  state.installReader(std::make_unique<Tracked>(&log, "second"));
  // The first reader dies only during the second install, after the marker line.
  EXPECT_EQ(log, (std::vector<std::string>{"installing second", "destroyed first"}));
  state.dropReader();
  EXPECT_FALSE(state.currentReader);
  EXPECT_EQ(log.back(), "destroyed second");
}

TEST(WizardState, OpeningTheInstalledReaderSetsTheDiskSize) {
  WizardState state;
  // With no reader installed there is nothing to open, so this fails.
  EXPECT_FALSE(state.openCurrentReader(test::fixture("dynamic.vdi")));
  state.installReader(createReaderForFile(test::fixture("dynamic.vdi")));
  ASSERT_TRUE(state.openCurrentReader(test::fixture("dynamic.vdi")));
  EXPECT_EQ(state.virtualDiskSectors, 18816u);
  // Also when a page opens the installed reader itself.
  state.virtualDiskSectors = 0;
  ASSERT_TRUE(state.currentReader->openImage(test::fixture("fixed.vdi")));
  EXPECT_EQ(state.virtualDiskSectors, 18816u);
  // And when the reader was opened before it was installed.
  state.virtualDiskSectors = 0;
  state.installReader(openImageFile(test::fixture("disk.raw")));
  EXPECT_EQ(state.virtualDiskSectors, 18816u);
}

}  // namespace
}  // namespace qm
