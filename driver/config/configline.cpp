// SPDX-License-Identifier: Apache-2.0
/*
 * configline.cpp - finds a port's line in the image of tarnconfig.dat and
 * decodes it into a configuration record.
 *
 * A data line is seven colon-separated fields:
 *   portnumber:nFlags:Key:LACPActivity:LACPTimeout:AggregatorPort:AggregatorIdentifier
 * The numeric fields are written with at least three digits (more for values
 * of 1000 and above), the three flags with exactly one.  Lines end with CR LF;
 * a bare LF or CR is taken as a line end too, since hand-edited files have
 * them.  A data line that breaks the format is reported and skipped rather
 * than half-applied; comment lines are never interpreted.
 */
#include "tarn_internal.h"

#define CONFIG_LINE_MAX 255 /* longest line accepted, without its line end */
#define ONE_DIGIT_FIELDS 6  /* "a:t:p:" between the third colon and the identifier */

static BOOLEAN IsDigit(UCHAR Character)
{
    return (BOOLEAN)(Character >= '0' && Character <= '9');
}

/*
 * Decimal value of a field: its digits up to the first character that is
 * not one, in 16-bit arithmetic.  For three digits this is the arithmetic
 * the file has always been read with (c0 * 100 + c1 * 10 + c2 - 5328);
 * what follows the digits - a blank or a tab left by an editor - counts
 * for nothing, where taken as a digit it would change the value.
 */
static USHORT DecodeNumber(const UCHAR *Text, ULONG Length)
{
    ULONG Value = 0;
    for (ULONG Index = 0; Index < Length && IsDigit(Text[Index]); Index++) {
        Value = Value * 10 + (ULONG)Text[Index] - (ULONG)'0';
    }
    return (USHORT)Value;
}

/* A malformed line that names no port is told once per load: every
 * registration reads the whole file. */
static BOOLEAN UnnamedLinesReported;

static UCHAR DecodeFlag(UCHAR Character)
{
    return (UCHAR)(Character == '1' ? 1 : 0);
}

/* Index of the first colon at or after Start, or Length when there is none. */
static ULONG FindColon(const UCHAR *Line, ULONG Start, ULONG Length)
{
    ULONG Index = Start;
    while (Index < Length && Line[Index] != ':') {
        Index++;
    }
    return Index;
}

/*
 * Positions of the fields of one data line.  Colons[0..2] are the colons
 * after portnumber, nFlags and Key; the three flags follow the third colon
 * one character each, then the identifier runs to the next colon or the end.
 */
typedef struct _CONFIG_LINE_FIELDS {
    ULONG Colons[3];
    ULONG FlagsStart;
    ULONG IdentifierStart;
    ULONG IdentifierEnd;
} CONFIG_LINE_FIELDS;

static BOOLEAN SplitFields(const UCHAR *Line, ULONG Length, CONFIG_LINE_FIELDS *Fields)
{
    ULONG Start = 0;
    for (ULONG Field = 0; Field < 3; Field++) {
        ULONG Colon = FindColon(Line, Start, Length);
        if (Colon == Length || Colon == Start) {
            return FALSE;
        }
        Fields->Colons[Field] = Colon;
        Start = Colon + 1;
    }

    Fields->FlagsStart = Start;
    if (Length - Start <= ONE_DIGIT_FIELDS) {
        return FALSE;
    }
    for (ULONG Flag = 0; Flag < 3; Flag++) {
        ULONG At = Start + 2 * Flag;
        if (Line[At] == ':' || Line[At + 1] != ':') {
            return FALSE;
        }
    }

    Fields->IdentifierStart = Start + ONE_DIGIT_FIELDS;
    Fields->IdentifierEnd = FindColon(Line, Fields->IdentifierStart, Length);
    return (BOOLEAN)(Fields->IdentifierEnd > Fields->IdentifierStart);
}

/*
 * A malformed line is told to the registration of the port it names (every
 * other port's registration reads it too, and would repeat it), or once if
 * it names none.
 */
static VOID SkipLine(const UCHAR *Line, ULONG Length, USHORT Port, ULONG LineNumber, PCSTR Reason,
                     BOOLEAN *Unnamed)
{
    if (Length > 0 && IsDigit(Line[0])) {
        if (DecodeNumber(Line, FindColon(Line, 0, Length)) != Port) return;
    } else {
        if (UnnamedLinesReported) return;
        *Unnamed = TRUE;
    }
    DbgPrint("LacpFindPortLine: skipping malformed line %d (%s)\n", (int)LineNumber, Reason);
}

BOOLEAN LacpFindPortLine(const UCHAR *File, USHORT Port, PPORT_CONFIG Record)
{
    const UCHAR *Position = File;
    ULONG LineNumber = 0;
    BOOLEAN Unnamed = FALSE;
    BOOLEAN Found = FALSE;

    while (*Position != 0) {
        const UCHAR *Line = Position;
        ULONG Length = 0;
        while (Line[Length] != 0 && Line[Length] != '\r' && Line[Length] != '\n') {
            Length++;
        }

        BOOLEAN Terminated = (BOOLEAN)(Line[Length] != 0);
        Position = Line + Length;
        if (*Position == '\r') {
            Position++;
        }
        if (*Position == '\n') {
            Position++;
        }
        LineNumber++;

        if (Length == 0 || Line[0] == ';') {
            continue;
        }
        if (Length > CONFIG_LINE_MAX) {
            SkipLine(Line, Length, Port, LineNumber, "too long", &Unnamed);
            continue;
        }
        if (!Terminated) {
            SkipLine(Line, Length, Port, LineNumber, "no line break", &Unnamed);
            continue;
        }

        CONFIG_LINE_FIELDS Fields;
        if (!SplitFields(Line, Length, &Fields)) {
            SkipLine(Line, Length, Port, LineNumber, "fields missing", &Unnamed);
            continue;
        }

        USHORT PortNumber = DecodeNumber(Line, Fields.Colons[0]);
        if (PortNumber != Port) {
            continue;
        }

        ULONG ModeStart = Fields.Colons[0] + 1;
        ULONG KeyStart = Fields.Colons[1] + 1;
        USHORT Mode = DecodeNumber(Line + ModeStart, Fields.Colons[1] - ModeStart);

        Record->portnumber = PortNumber;
        Record->aggregationEnabled = (UCHAR)((Mode & 0x01) != 0 ? 1 : 0);
        Record->lacpEnabled = (UCHAR)((Mode & 0x02) != 0 ? 1 : 0);
        Record->Key = DecodeNumber(Line + KeyStart, Fields.Colons[2] - KeyStart);
        Record->LACPActivity = DecodeFlag(Line[Fields.FlagsStart]);
        Record->LACPTimeout = DecodeFlag(Line[Fields.FlagsStart + 2]);
        Record->AggregatorPort = DecodeFlag(Line[Fields.FlagsStart + 4]);
        Record->AggregatorIdentifier = DecodeNumber(Line + Fields.IdentifierStart,
                                                    Fields.IdentifierEnd - Fields.IdentifierStart);
        Found = TRUE;
        break;
    }
    if (Unnamed)
        UnnamedLinesReported = TRUE;
    return Found;
}
