/*
 * Declares a single function and includes nothing, so it pulls in no header.
 */
#pragma once
int text_width();
