// Reference model of the OSD command protocol, written from the protocol's
// rules alone: a screen of up to 3 rows by 40 columns, a button nibble, and
// a decoder that is either taking commands or text.  Fed one byte at a time
// together with whether a write transaction began right before it.
#pragma once
#include <cstdint>
#include <cstring>

struct OsdModel {
    // What the host can make the board show.
    int rows = 0, cols = 0, on = 0;
    uint8_t heights = 0;
    uint8_t buttons = 0;
    uint8_t text[4][40] = {};

    // Decoder state: in text mode, the row and column of the next character.
    bool text_mode = false;
    int row = 0, col = 0;

    void display_off() { on = 0; }
    void display_on() { on = 1; }
    void begin_text() {
        text_mode = true;
        row = 0;
        col = 0;
    }
    void set_rows(uint8_t b) { rows = b & 0x03; }
    void set_heights(uint8_t b) { heights = uint8_t(b & 0x0F); }
    void set_buttons(uint8_t b) { buttons = uint8_t(b & 0x0F); }
    void set_cols(uint8_t b) {
        int c = b & 0x3F;
        cols = c > 40 ? 40 : c;
    }

    void command(uint8_t b) {
        text_mode = false;
        if (b == 0x00) display_off();
        else if (b == 0x01) display_on();
        else if (b == 0x02) begin_text();
        else if (b >= 0x10 && b <= 0x1F) set_rows(b);
        else if (b >= 0x20 && b <= 0x2F) set_heights(b);
        else if (b >= 0x30 && b <= 0x3F) set_buttons(b);
        else if (b >= 0x40 && b <= 0x7F) set_cols(b);
        // 0x03-0x0F and 0x80-0xFF mean nothing.
    }

    // One character: stored as sent, then the cursor moves along the row,
    // to the next row after the last column, and back to commands after the
    // last row (a row count of 0 still takes one row).
    void character(uint8_t b) {
        text[row][col] = b;
        col++;
        if (col >= cols) {
            col = 0;
            row++;
            int last_row = rows == 0 ? 0 : rows - 1;
            if (row > last_row) text_mode = false;
        }
    }

    // The first byte of a write transaction is always a command.
    void byte(uint8_t b, bool starts_transaction) {
        if (starts_transaction || !text_mode)
            command(b);
        else
            character(b);
    }
};
