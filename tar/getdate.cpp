// getdate
