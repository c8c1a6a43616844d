/* Reads the CLIPBOARD as the program the owner pastes into: maps a small window of its own,
 * gives it the input focus (the test's X server runs no window manager), asks for TARGET and
 * writes what it gets to standard output. Exit 0 when served, 1 when refused, 2 on failure.
 * With --no-focus it reads from an unmapped window, as a background reader does.
 *   quorlen-focused-reader [--no-focus] [TARGET]            (TARGET: UTF8_STRING by default) */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <xcb/xcb.h>

static xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, (uint16_t)strlen(name), name), NULL);
    xcb_atom_t a = r ? r->atom : XCB_ATOM_NONE;
    free(r);
    return a;
}

int main(int argc, char** argv) {
    int focus = 1;
    const char* target = "UTF8_STRING";
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--no-focus") == 0)
            focus = 0;
        else
            target = argv[i];
    }
    xcb_connection_t* c = xcb_connect(NULL, NULL);
    if (xcb_connection_has_error(c)) return 2;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_window_t w = xcb_generate_id(c);
    const uint32_t values[] = {1, XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_EXPOSURE};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 4, 4, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    if (focus) {
        xcb_map_window(c, w);
        xcb_flush(c);
        /* SetInputFocus needs a viewable window: wait for its first Expose. */
        xcb_generic_event_t* e;
        while ((e = xcb_wait_for_event(c)) && (e->response_type & 0x7f) != XCB_EXPOSE) free(e);
        free(e);
        xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
    }
    const xcb_atom_t property = atom(c, "QUORLEN_READ");
    xcb_convert_selection(c, w, atom(c, "CLIPBOARD"), atom(c, target), property, XCB_CURRENT_TIME);
    xcb_flush(c);
    xcb_generic_event_t* e;
    while ((e = xcb_wait_for_event(c)) && (e->response_type & 0x7f) != XCB_SELECTION_NOTIFY)
        free(e);
    if (e == NULL) return 2;
    const xcb_atom_t got = ((xcb_selection_notify_event_t*)e)->property;
    free(e);
    if (got == XCB_NONE) return 1;
    xcb_get_property_reply_t* r = xcb_get_property_reply(
        c, xcb_get_property(c, 1, w, property, XCB_ATOM_ANY, 0, 1 << 20), NULL);
    if (r == NULL) return 2;
    if (r->format == 32) { /* atoms (TARGETS): their names, one a line */
        const xcb_atom_t* atoms = xcb_get_property_value(r);
        for (int i = 0; i < xcb_get_property_value_length(r) / 4; ++i) {
            xcb_get_atom_name_reply_t* n =
                xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atoms[i]), NULL);
            if (n) printf("%.*s\n", xcb_get_atom_name_name_length(n), xcb_get_atom_name_name(n));
            free(n);
        }
    } else {
        fwrite(xcb_get_property_value(r), 1, (size_t)xcb_get_property_value_length(r), stdout);
    }
    free(r);
    xcb_disconnect(c);
    return 0;
}
