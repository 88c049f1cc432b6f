#pragma once

// The six single jobs, each run by its button's click handler as the job on a thread of its own
// (see SingleJobs.h). They read the form through Form1 and end by writing the status line; a
// cancelled job ends with the port's name + " cancelled", and how far it got in the reason.
void ComOpenBoxJob();  // Button1Click: drawer kick over the serial port
void ComTextJob();     // BitBtn1Click: T + LF over the serial port
void ComBatchJob();    // BitBtn5Click: numbered batch over the serial port
void LptOpenBoxJob();  // Button2Click: drawer kick to D
void LptTextJob();     // BitBtn3Click: T + LF to D
void LptBatchJob();    // BitBtn4Click: numbered batch to D

// Asks the printer on the serial port, or at D, its state at once: the indicator's request.
void ComAskJob();
void LptAskJob();
