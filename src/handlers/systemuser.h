// The /systemuser/ routes: account read, creation, profile and password
// updates, permission lists and updates, and API tokens.
#pragma once

#include "env/env.h"
#include "http/http.h"

namespace vorla::handlers {

// Any other path under /systemuser/: logged as "unknown endpoint called
// <URI>" and answered 404 "unknown endpoint: <URI>".
void unknownSystemUserEndpoint(const Env& env, http::ResponseWriter& w, http::Request& r);

void getUserInfo(const Env& env, http::ResponseWriter& w, http::Request& r);
void createSystemUser(const Env& env, http::ResponseWriter& w, http::Request& r);
void updateUserInfo(const Env& env, http::ResponseWriter& w, http::Request& r);
void updateUserPass(const Env& env, http::ResponseWriter& w, http::Request& r);
void getUserPermsList(const Env& env, http::ResponseWriter& w, http::Request& r);
void updateUserPerms(const Env& env, http::ResponseWriter& w, http::Request& r);
void getUserAPIToken(const Env& env, http::ResponseWriter& w, http::Request& r);
void generateAuthToken(const Env& env, http::ResponseWriter& w, http::Request& r);

}  // namespace vorla::handlers
