package com.varkol.qelm.database;

import com.varkol.qelm.QELMError;

/** A database error. */
public class QELMDatabaseError extends QELMError {
    private static final long serialVersionUID = 1L;

    public QELMDatabaseError(String message) {
        super(message);
    }
}
