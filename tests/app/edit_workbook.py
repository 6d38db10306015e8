#!/usr/bin/python3
"""Edits an exported KVST workbook as a person would in a spreadsheet program.

    edit_workbook.py BOOK EDITS

EDITS is a JSON list of [uid, mnemonic, channel or null, value]: the cell of the device row whose
column A holds uid, in the mnemonic's column, or for a channel in the "c<channel>" column that
follows the mnemonic's column. A number value becomes a number cell, a text a text cell.
"""
import json
import sys

import openpyxl


def main():
    path, edits = sys.argv[1], json.loads(sys.argv[2])
    book = openpyxl.load_workbook(path)
    sheet = book.active
    header = [sheet.cell(1, c).value for c in range(1, sheet.max_column + 1)]
    rows = {sheet.cell(r, 1).value: r for r in range(3, sheet.max_row + 1)}
    for uid, mnemonic, channel, value in edits:
        column = header.index(mnemonic) + 1
        if channel is not None:
            column += header[column:].index("c%d" % channel) + 1
        sheet.cell(rows[uid], column).value = value
    book.save(path)


main()
