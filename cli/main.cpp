// lumoenc: the console encoder.
#include "lumo/lumo.h"
#include "run.h"

int main(int argc, char **argv)
{
    lumo_api_t api;
    lumo_api_get(&api);
    return lumo_cli_main(argc, argv, &api, 0);
}
