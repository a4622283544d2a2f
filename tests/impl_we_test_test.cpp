// The developer self-test: the engine smoke test and the container test.
#include "impl_we_test.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <string>
#include <vector>

#include <kotrace/testing.h>
#include <kowf/wp_execnode.h>

#include "fake_node_fixture.h"
#include "test_support.h"

namespace {

using ::testing::ElementsAre;

// Fails its run with a text of its own.
class FailingNode final : public FakeNodeBase<FailingNode> {
 public:
  // The message is the text the engine test must pass on to its caller, and the completion of
  // false is what makes the run fail. Without the first, the test below could not tell this
  // failure from another.
  void execute() override {
    node->setErrorMessage(KobString("refused on purpose"));
    node->setCompletion(false, 0);
  }
};

// WETestImpl takes the address of this function and calls it for its node, so it stays a plain
// function without arguments.
WPNode* makeFailingNode() { return new FailingNode(); }

class SelfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps two test runs on one machine out of each other's folder.
    folder = std::filesystem::temp_directory_path() / ("kowf_selftest_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
  }
  void TearDown() override {
    // With an error code the removal does not throw, so a leftover folder cannot fail a test.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  std::filesystem::path folder;
};

TEST_F(SelfTest, TheEngineTestPassesAndFailsWhenItsNodeFails) {
  ScopedOptions options{{"BASE/PLUGIN_PATH", folder.c_str()}};
  WETest* test = createWorkflowTest();
  ASSERT_NE(test, nullptr);
  EXPECT_TRUE(test->runEngineTest()) << test->getErrorText().str();
  EXPECT_TRUE(test->getErrorText().isEmpty());
  test->release();

  // This one lives on the stack and is not released, unlike the objects from createWorkflowTest().
  WETestImpl failing(&makeFailingNode);
  EXPECT_FALSE(failing.runEngineTest());
  EXPECT_THAT(failing.getErrorText().str(), ::testing::HasSubstr("refused on purpose"));
}

TEST_F(SelfTest, TheEngineTestWithoutAPluginFolderGivesTheRegistrarsText) {
  WETest* test = createWorkflowTest();
  ASSERT_NE(test, nullptr);
  EXPECT_FALSE(test->runEngineTest());
  EXPECT_EQ(messageNumber(test->getErrorText()), 468);
  test->release();
}

TEST_F(SelfTest, TheContainerTestWritesItsNineLines) {
  ScopedOptions options{{"KOLOG/LEVEL/KO.WorkFlow.Test", "1"}};
  kotrace::CaptureSink sink;
  WETest* test = createWorkflowTest();
  ASSERT_NE(test, nullptr);
  EXPECT_TRUE(test->runContainerTest());
  test->release();
  std::vector<std::string> lines;
  for (const auto& record : sink.records()) {
    // Records of other categories may reach the sink too and would break the exact comparison.
    if (record.category.str() == "KO.WorkFlow.Test") lines.push_back(record.text.str());
  }
  // Three headings, then the cells as [column,row] with the column running fastest: 3 + 3 * 2 = 9.
  EXPECT_THAT(lines, ElementsAre("Col 0: COL A", "Col 1: COL B", "Col 2: COL C", "[0,0]", "[1,0]", "[2,0]", "[0,1]",
                                 "[1,1]", "[2,1]"));
}

}  // namespace
