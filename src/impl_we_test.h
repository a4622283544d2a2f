#pragma once
// The developer self-test object behind createWorkflowTest.
#include <kowf/we_test.h>
#include <kowf/wp_plugin.h>

class PluginRegistrar;
class WEJobImpl;
class WECallCtx;

class WETestImpl final : public WETest {
 public:
  // makeNode gives the node objects of the engine test's nodes; by default (and for
  // createWorkflowTest) they complete at once, successfully.
  explicit WETestImpl(WPNodeCreateFn makeNode = nullptr);

  // ---- WETest, in slot order
  KobString getErrorText() override;
  void release() override;
  bool runEngineTest() override;
  bool runContainerTest() override;

 private:
  // The engine test once its scratch engine and job exist.
  bool runNodes(PluginRegistrar& registrar, WEJobImpl* job, WECallCtx& ctx);

  // Constant after construction --------------------------------------------------------
  const WPNodeCreateFn makeNode_;
  // Used by the one thread that runs the test ------------------------------------------
  KobString errorText{""};
};
