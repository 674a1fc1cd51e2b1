#include "base/http_client.h"
#include "commands/dispatch.h"

int main(int argc, char** argv) {
  wendry::HttpGlobalInit();
  return wendry::Dispatch(argc, argv);
}
