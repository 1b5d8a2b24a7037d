/*
 * Defines the one state object that the front end's code shares.
 */
#include "frontend/state.h"

FrontEndState FrontEnd;
