// kowf-nodehost: the node host the engine starts to run a node in a separate process. It
// is started by the engine with its channel on descriptor 3 and takes everything else
// (configuration, job inputs, the node to run) over that channel.
extern "C" int kowfNodeHostMain(int argc, char** argv);

int main(int argc, char** argv) { return kowfNodeHostMain(argc, argv); }
