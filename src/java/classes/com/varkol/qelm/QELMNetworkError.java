package com.varkol.qelm;

/** A network error. */
public class QELMNetworkError extends QELMError {
    private static final long serialVersionUID = 1L;

    public QELMNetworkError(String message) {
        super(message);
    }
}
