#include "app/shell/KestruneApp.h"
#include "platform/log/LeakSuppressions.h"

int main(int argc, char** argv)
{
    return Kestrune::KestruneApp::run(argc, argv);
}
