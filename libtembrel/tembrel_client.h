#pragma once
// The client library of tembrel (namespace tembrel::client): finding the
// bus, the server and gateway objects, the image members, subscriptions, the
// Manager, and the one error type.
#include "bus_lookup.h"
#include "client_error.h"
#include "comm_object.h"
#include "gateway.h"
#include "image_types.h"
#include "manager.h"
#include "object_reference.h"
#include "server_object.h"
#include "subscription.h"
