#include <glog/logging.h>

int main(int, char** argv) {
    google::InitGoogleLogging(argv[0]);
    FLAGS_logtostderr = true;
    LOG(INFO) << "korvalith starting";
    return 0;
}
