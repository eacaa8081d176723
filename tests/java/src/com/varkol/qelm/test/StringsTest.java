package com.varkol.qelm.test;

import static com.varkol.qelm.test.Support.assertThrowsMessage;
import static org.junit.Assert.assertEquals;

import com.varkol.qelm.QELMConfigError;
import com.varkol.qelm.QELMError;
import com.varkol.qelm.QELMNetworkError;
import com.varkol.qelm.auth.QELMAuthError;
import com.varkol.qelm.cache.QELMCacheError;
import com.varkol.qelm.database.QELMDatabaseError;
import com.varkol.qelm.validation.QELMValidationError;
import org.junit.Test;

/** Modified UTF-8 both ways, the exception table and the catch-all frame. */
public class StringsTest {
    @Test
    public void stringsComeBackAsTheyWentIn() {
        String[] cases = {
            "", "plain", "a\u0000b", "\u0000", "\u00e9\u4e2d", "\ud83d\ude00", "\uffff\ud800\udc00",
            "\u0000\ud83d\ude00\udbff\udfff",
        };
        for (String s : cases) {
            assertEquals(s, Echo.echo(s));
        }
    }

    @Test
    public void theLibrarySeesStandardUtf8() {
        String[][] cases = {
            {"a\u0000b", "610062"}, {"\u00e9", "c3a9"}, {"\ud83d\ude00", "f09f9880"}, {"\udbff\udfff", "f48fbfbf"},
            {"", ""},
        };
        for (String[] c : cases) {
            assertEquals(c[0], c[1], Echo.utf8Hex(c[0]));
        }
        // Library bytes that are not UTF-8 reach Java as U+FFFD.
        String[][] back = {
            {"f09f9880", "\ud83d\ude00"}, {"00", "\u0000"}, {"ff", "\ufffd"}, {"c328", "\ufffd("},
            {"61f0", "a\ufffd"},
        };
        for (String[] c : back) {
            assertEquals(c[0], c[1], Echo.fromUtf8Hex(c[0]));
        }
    }

    @Test
    public void aLoneSurrogateMakesTheWholeStringUtf8WithReplacements() {
        // Its three bytes are not UTF-8: each invalid byte of the string is one
        // U+FFFD, the forms of U+0000 and of surrogate pairs included.
        String r = "efbfbd";
        String[][] cases = {
            {"x\ud800y", "78" + r + r + r + "79", "x\ufffd\ufffd\ufffdy"},
            {"\udc00", r + r + r, "\ufffd\ufffd\ufffd"},
            {"\u00e9\udbff", "c3a9" + r + r + r, "\u00e9\ufffd\ufffd\ufffd"},
            {"a\u0000b\ud800", "61" + r + r + "62" + r + r + r, "a\ufffd\ufffdb\ufffd\ufffd\ufffd"},
            {"\ude00\ud83d", r.repeat(6), "\ufffd".repeat(6)},
            {"\ud83d\ude00\ud83d", r.repeat(9), "\ufffd".repeat(9)},
        };
        for (String[] c : cases) {
            assertEquals(c[0], c[1], Echo.utf8Hex(c[0]));
            assertEquals(c[0], c[2], Echo.echo(c[0]));
        }
    }

    @Test
    public void everyExceptionKindThrowsItsClass() {
        Object[][] table = {
            {0, QELMError.class}, {1, QELMConfigError.class}, {2, QELMValidationError.class},
            {3, QELMAuthError.class}, {4, QELMDatabaseError.class}, {5, QELMCacheError.class},
            {6, QELMNetworkError.class}, {7, NullPointerException.class},
        };
        for (Object[] row : table) {
            @SuppressWarnings("unchecked")
            Class<? extends Throwable> type = (Class<? extends Throwable>) row[1];
            Throwable t = assertThrowsMessage(type, "kind \ud83d\ude00 \u0000", () -> Echo.throwKind((Integer) row[0],
                    "kind \ud83d\ude00 \u0000"));
            assertEquals(type, t.getClass());
        }
    }

    @Test
    public void noCppExceptionCrossesTheFrame() {
        assertThrowsMessage(QELMError.class, "Internal error: boom", () -> Echo.failInside(0));
        assertThrowsMessage(OutOfMemoryError.class, null, () -> Echo.failInside(1));
        assertThrowsMessage(QELMError.class, "Internal error: unknown exception", () -> Echo.failInside(2));
    }
}
