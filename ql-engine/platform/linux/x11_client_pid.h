#pragma once
// The process that owns a window's X connection, as the X-Resource extension
// reports it: the request goes out first so it can share a round trip.

#include <xcb/res.h>
#include <xcb/xcb.h>

#include <cstdint>

#include "platform/linux/xcb_reply.h"

namespace ql::engine::platform::linux_x11 {

inline xcb_res_query_client_ids_cookie_t ask_client_pid(xcb_connection_t* conn, xcb_window_t window) {
  xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
  return xcb_res_query_client_ids(conn, 1, &spec);
}

// The answer's pid; 0 when the server cannot tell (a remote client) or failed.
inline uint32_t client_pid_answer(xcb_connection_t* conn, xcb_res_query_client_ids_cookie_t cookie) {
  Reply<xcb_res_query_client_ids_reply_t> r;
  r.reply = xcb_res_query_client_ids_reply(conn, cookie, &r.error);
  if (!r) return 0;
  for (auto it = xcb_res_query_client_ids_ids_iterator(r.reply); it.rem > 0; xcb_res_client_id_value_next(&it)) {
    if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) != 0 &&
        xcb_res_client_id_value_value_length(it.data) >= 1) {
      return *xcb_res_client_id_value_value(it.data);
    }
  }
  return 0;
}

}  // namespace ql::engine::platform::linux_x11
