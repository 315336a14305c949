// Found only beside modules_probe.
extern "C" __attribute__((visibility("default"))) int probeNeighbourAnswer() { return 42; }
