/*
 * Hands the program's arguments to the application and returns its exit code.
 */
#include "app/shell/KestruneApp.h"

int main(int argc, char** argv)
{
    return Kestrune::KestruneApp::run(argc, argv);
}
